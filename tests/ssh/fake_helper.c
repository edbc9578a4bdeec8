/* A stand-in for the carried helper in the SSH client tests: it answers the first requests of the frame
 * protocol and runs the one-shot USB preparation exchange. Its behaviour is chosen by a marker appended to
 * its own file ("KORVU-FAKE-MODE:<mode>\n"), so that each test uploads its own variant. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char mode[128];
static char self_dir[4096];

static void read_mode(void) {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return;
    path[n] = 0;
    strcpy(self_dir, path);
    char* slash = strrchr(self_dir, '/');
    if (slash) *slash = 0;
    FILE* f = fopen(path, "rb");
    if (!f) return;
    char tail[512];
    fseek(f, -(long)sizeof tail, SEEK_END);
    size_t got = fread(tail, 1, sizeof tail, f);
    fclose(f);
    const char* tag = "KORVU-FAKE-MODE:";
    for (size_t i = 0; i + strlen(tag) <= got; ++i) {
        if (memcmp(tail + i, tag, strlen(tag)) == 0) {
            size_t j = i + strlen(tag), k = 0;
            while (j < got && tail[j] != '\n' && k + 1 < sizeof mode) mode[k++] = tail[j++];
            mode[k] = 0;
        }
    }
}

static int has_mode(const char* m) { return strstr(mode, m) != NULL; }

static void note(const char* name, const char* text) {
    char path[4200];
    /* Into the test's notes directory ("notes=DIR" in the mode), never the working directory, which the
     * session removes with rmdir. */
    const char* at = strstr(mode, "notes=");
    if (!at) return;
    char dir[4096];
    size_t k = 0;
    for (at += 6; *at && *at != ';' && k + 1 < sizeof dir; ++at) dir[k++] = *at;
    dir[k] = 0;
    snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE* f = fopen(path, "w");
    if (f) {
        fputs(text, f);
        fclose(f);
    }
}

static int read_full(void* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = read(0, (char*)buf + done, n - done);
        if (r <= 0) return 0;
        done += (size_t)r;
    }
    return 1;
}

static void write_full(const void* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(1, (const char*)buf + done, n - done);
        if (w <= 0) exit(1);
        done += (size_t)w;
    }
}

static void send_frame(uint8_t kind, uint32_t id, const void* payload, uint32_t len) {
    uint8_t h[12] = {0, 1, kind, 0, id >> 24, id >> 16, id >> 8, id, len >> 24, len >> 16, len >> 8, len};
    write_full(h, 12);
    if (len) write_full(payload, len);
}

static int usb_mode(void) {
    if (has_mode("usbsilent")) {
        sleep(30);
        return 1;
    }
    write_full("KORVU_USB_PREPARE_READY_V1\n", 27);
    uint8_t len[4];
    if (!read_full(len, 4)) return 1;
    uint32_t n = ((uint32_t)len[0] << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
    char* body = malloc(n + 1);
    if (!read_full(body, n)) return 1;
    body[n] = 0;
    note("usb-request", body);
    free(body);
    char euid[32];
    snprintf(euid, sizeof euid, "%u", (unsigned)geteuid());
    note("usb-euid", euid);
    if (has_mode("usbrefuse")) {
        fprintf(stderr, "korvu-ssh-helper USB transport preparation failed: disk is busy\n");
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    read_mode();
    if (argc == 2 && strcmp(argv[1], "--prepare-usb-transport") == 0) return usb_mode();
    if (argc != 1) return 2;
    char euid[32];
    snprintf(euid, sizeof euid, "%u", (unsigned)geteuid());
    note("started-euid", euid);
    if (has_mode("glibc")) {
        printf("%s/helper: /lib/x86_64-linux-gnu/libc.so.6: version `GLIBC_2.99' not found\n(required by helper)\n",
               self_dir);
        return 1;
    }
    if (has_mode("banner")) {
        printf("Welcome to the test host\n");
        fflush(stdout);
    }
    for (;;) {
        uint8_t h[12];
        if (!read_full(h, 12)) return 0;
        uint32_t id = ((uint32_t)h[4] << 24) | (h[5] << 16) | (h[6] << 8) | h[7];
        uint32_t len = ((uint32_t)h[8] << 24) | (h[9] << 16) | (h[10] << 8) | h[11];
        char* payload = malloc(len + 1);
        if (len && !read_full(payload, len)) return 1;
        payload[len] = 0;
        uint8_t kind = h[2];
        if (kind == 6) {
            char caps[256];
            snprintf(caps, sizeof caps,
                     "{\"architecture\":\"%s\",\"aes_hardware\":%s,\"device_streaming\":true,"
                     "\"continuous_device_streaming\":true,\"configurable_stream_buffer\":true}",
                     has_mode("arch=aarch64") ? "aarch64" : "x86_64", has_mode("noaes") ? "false" : "true");
            if (has_mode("stall")) sleep(60);
            send_frame(133, has_mode("badid") ? id + 1 : id, caps, (uint32_t)strlen(caps));
        } else if (kind == 3) {
            if (has_mode("denyinventory")) {
                const char* e = "{\"code\":\"permission_denied\",\"message\":\"not root\"}";
                send_frame(255, id, e, (uint32_t)strlen(e));
            } else {
                send_frame(131, id, "[]", 2);
            }
        } else if (kind == 1 && len >= 2) {
            struct stat st;
            char path[4097];
            uint32_t pl = ((uint32_t)(uint8_t)payload[0] << 8) | (uint8_t)payload[1];
            memcpy(path, payload + 2, pl);
            path[pl] = 0;
            uint64_t size = stat(path, &st) == 0 ? (uint64_t)st.st_size : 0;
            uint8_t b[8];
            for (int i = 0; i < 8; ++i) b[i] = (uint8_t)(size >> (56 - 8 * i));
            send_frame(129, id, b, 8);
        } else {
            const char* e = "{\"code\":\"error\",\"message\":\"unsupported request\"}";
            send_frame(255, id, e, (uint32_t)strlen(e));
        }
        free(payload);
    }
}
