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

/* The data payload of `n` bytes of 'A': checksum flag (a zero digest with "badsum"), then a raw "KTC1" frame
 * that decodes to `n + extra` bytes. */
static uint8_t* data_payload(uint32_t n, uint32_t extra, uint32_t* out_len) {
    const int flag = has_mode("badsum");
    const uint32_t body = n + extra;
    const uint32_t len = 1 + (flag ? 32 : 0) + 9 + body;
    uint8_t* p = calloc(1, len);
    uint8_t* at = p;
    *at++ = (uint8_t)flag;
    if (flag) at += 32;
    memcpy(at, "KTC1", 4);
    at[4] = 0;
    at[5] = body >> 24, at[6] = body >> 16, at[7] = body >> 8, at[8] = body;
    memset(at + 9, 'A', body);
    *out_len = len;
    return p;
}

static uint64_t json_number(const char* json, const char* name) {
    const char* at = strstr(json, name);
    return at ? strtoull(at + strlen(name), NULL, 10) : 0;
}

static const char* kFakeDisk =
    "{\"path\":\"/dev/fake\",\"size_bytes\":1048576,\"logical_sector_bytes\":512,\"model\":null,"
    "\"serial\":\"FAKE1\",\"source_id\":\"linux:7:99:FAKE1:\",\"prefix_fingerprint\":"
    "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"connection\":{\"bus\":\"usb\","
    "\"usb_speed_kbps\":5000000,\"active_transport\":\"uas\",\"vendor_id\":1,\"product_id\":2}}";

/* Answers a positioned read (kind 2 or 5) as the "tamper" modes say. */
static void answer_read(uint32_t id, uint32_t length) {
    if (has_mode("bigerror")) {
        char e[1100];
        memset(e, 'x', sizeof e);
        send_frame(255, id, e, sizeof e);
        return;
    }
    if (has_mode("ctlerror")) {
        const char* e = "{\"code\":\"error\",\"message\":\"bad\\ndisk\\u0007\"}";
        send_frame(255, id, e, (uint32_t)strlen(e));
        return;
    }
    uint32_t len = 0;
    uint8_t* p = data_payload(length, has_mode("oversized") ? 1 : 0, &len);
    send_frame(has_mode("wrongkind") ? 131 : 130, has_mode("wrongid") ? id + 1 : id, p, len);
    free(p);
}

/* A bounded stream of the fake disk: acknowledgement, chunks, end marker, each tampered as asked. */
static void answer_stream(uint32_t id, char* request, uint32_t len) {
    const uint64_t offset = json_number(request, "\"offset\":");
    const uint64_t length = json_number(request, "\"length\":");
    const uint64_t total = json_number(request, "\"total_length\":");
    if (has_mode("badack")) {
        char* at = strstr(request, "\"total_length\":");
        if (at) {
            at += strlen("\"total_length\":");
            while (at[1] >= '0' && at[1] <= '9') ++at;
            *at = *at == '9' ? '8' : (char)(*at + 1);
        }
    }
    send_frame(137, id, request, len);
    for (uint64_t pos = offset; pos < offset + total; pos += length) {
        const uint32_t n = (uint32_t)(offset + total - pos < length ? offset + total - pos : length);
        uint32_t plen = 0;
        uint8_t* p = data_payload(n, 0, &plen);
        uint8_t* chunk = malloc(8 + plen);
        const uint64_t at = has_mode("badoffset") ? pos + 512 : pos;
        for (int i = 0; i < 8; ++i) chunk[i] = (uint8_t)(at >> (56 - 8 * i));
        memcpy(chunk + 8, p, plen);
        send_frame(138, id, chunk, 8 + plen);
        free(chunk);
        free(p);
    }
    const uint64_t end = offset + total + (has_mode("badend") ? 1 : 0);
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = (uint8_t)(end >> (56 - 8 * i));
    send_frame(139, id, b, 8);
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
            } else if (has_mode("fakedisk")) {
                char list[1024];
                snprintf(list, sizeof list, "[%s]", kFakeDisk);
                send_frame(131, id, list, (uint32_t)strlen(list));
            } else {
                send_frame(131, id, "[]", 2);
            }
        } else if (kind == 4) {
            const char* o = "{\"handle_id\":1,\"source_id\":\"linux:7:99:FAKE1:\",\"size_bytes\":1048576,"
                            "\"logical_sector_bytes\":512,\"prefix_fingerprint\":"
                            "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"}";
            send_frame(132, id, o, (uint32_t)strlen(o));
        } else if (kind == 2 && len >= 2) {
            uint32_t pl = ((uint32_t)(uint8_t)payload[0] << 8) | (uint8_t)payload[1];
            const uint8_t* f = (const uint8_t*)payload + 2 + pl + 8;
            answer_read(id, ((uint32_t)f[0] << 24) | (f[1] << 16) | (f[2] << 8) | f[3]);
        } else if (kind == 5) {
            answer_read(id, (uint32_t)json_number(payload, "\"length\":"));
        } else if (kind == 8) {
            answer_stream(id, payload, len);
        } else if (kind == 1 && len >= 2) {
            struct stat st;
            char path[4097];
            uint32_t pl = ((uint32_t)(uint8_t)payload[0] << 8) | (uint8_t)payload[1];
            memcpy(path, payload + 2, pl);
            path[pl] = 0;
            uint64_t size = stat(path, &st) == 0 ? (uint64_t)st.st_size : 0;
            uint8_t b[9];
            for (int i = 0; i < 8; ++i) b[i] = (uint8_t)(size >> (56 - 8 * i));
            b[8] = 0;
            if (has_mode("stattruncated")) {
                uint8_t h[12] = {0, 1, 129, 0, id >> 24, id >> 16, id >> 8, id, 0, 0, 0, 8};
                write_full(h, 12);
                write_full(b, 3);
                exit(0);
            }
            send_frame(has_mode("statkind") ? 131 : 129, has_mode("statid") ? id + 1 : id, b,
                       has_mode("stat9") ? 9 : 8);
        } else {
            const char* e = "{\"code\":\"error\",\"message\":\"unsupported request\"}";
            send_frame(255, id, e, (uint32_t)strlen(e));
        }
        free(payload);
    }
}
