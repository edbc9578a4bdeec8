/*
 * Keeps each thread's full name in thread-local storage and gives the system only the first 15
 * bytes, because Linux refuses longer thread names.
 */
#include "core/thread_name.hpp"

#include <pthread.h>

namespace korvu {
namespace {
thread_local std::string g_name;
}

void set_current_thread_name(std::string_view name) {
    g_name = std::string(name);
    std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

const std::string& current_thread_name() { return g_name; }

std::string os_thread_name() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

}  // namespace korvu
