#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("korvu-clone 2.9.2\n", stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::fputs("Error: unsupported command line\n", stderr);
    return 1;
}
