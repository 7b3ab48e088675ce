// A dynamic-linker audit module for measuring what a process touches (bench/idle.sh with
// VARNOKE_IDLE_TOUCHED=1), never linked into anything. Once every object of the process is mapped,
// before relocation and constructors, it drops the present pages of each file mapping that holds
// no written page and splits every file mapping into one mapping a page (alternate pages marked
// MADV_RANDOM). The kernel maps the pages around a faulting one only within its mapping
// (fault-around), so a page of a file is then resident only when the process has touched it.
// No C library: the module would load a second copy of it into the process.
#include <link.h>

#include <cstdint>

namespace {

long sys(long n, long a, long b, long c) {
    long r;
    asm volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return r;
}
constexpr long sys_read = 0, sys_open = 2, sys_close = 3, sys_madvise = 28;
constexpr long madv_random = 1, madv_dontneed = 4, page = 4096;

alignas(4096) char smaps[1 << 23];
struct Range {
    unsigned long from, to;
    bool keep;  // holds written (relocated) pages, which must stay
};
Range seen[8192];
int n_seen = 0;

unsigned long hex(const char*& p) {
    unsigned long v = 0;
    for (;; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') v = v * 16 + (c - '0');
        else if (c >= 'a' && c <= 'f') v = v * 16 + (c - 'a' + 10);
        else return v;
    }
}
bool starts(const char* p, const char* prefix) {
    while (*prefix)
        if (*p++ != *prefix++) return false;
    return true;
}
bool is_self(const char* from, const char* to) {
    for (const char* p = from; p + 21 <= to; ++p)
        if (starts(p, "page_split_audit")) return true;
    return false;
}

}  // namespace

extern "C" unsigned la_version(unsigned) { return LAV_CURRENT; }

// Called when the set of objects is complete: at start-up and after each dlopen.
extern "C" void la_activity(uintptr_t*, unsigned flag) {
    if (flag != LA_ACT_CONSISTENT) return;
    const long fd = sys(sys_open, reinterpret_cast<long>("/proc/self/smaps"), 0, 0);
    if (fd < 0) return;
    long len = 0, got;
    while ((got = sys(sys_read, fd, reinterpret_cast<long>(smaps) + len, sizeof smaps - 1 - len)) > 0) len += got;
    sys(sys_close, fd, 0, 0);
    smaps[len] = 0;
    const int first_new = n_seen;
    int current = -1;
    for (const char* p = smaps; *p && n_seen < 8192;) {
        const char* line = p;
        while (*p && *p != '\n') ++p;
        if (*p) ++p;
        const bool header = (*line >= '0' && *line <= '9') || (*line >= 'a' && *line <= 'f');
        if (header) {
            const char* q = line;
            const unsigned long from = hex(q);
            ++q;
            const unsigned long to = hex(q);
            const bool writable = q[2] == 'w';
            const char* path = q;
            while (path < p && *path != '/' && *path != '\n') ++path;
            current = -1;
            if (*path != '/' || is_self(path, p)) continue;
            bool known = false;
            for (int i = 0; i < first_new; ++i) known |= seen[i].from <= from && from < seen[i].to;
            if (known) continue;
            seen[n_seen] = {from, to, writable};
            current = n_seen++;
        } else if (current >= 0 && starts(line, "Anonymous:")) {
            const char* q = line + 10;
            while (*q == ' ') ++q;
            if (*q != '0') seen[current].keep = true;
        }
    }
    for (int i = first_new; i < n_seen; ++i) {
        if (!seen[i].keep) sys(sys_madvise, seen[i].from, seen[i].to - seen[i].from, madv_dontneed);
        for (unsigned long a = seen[i].from; a < seen[i].to; a += 2 * page) sys(sys_madvise, a, page, madv_random);
    }
    // The copy of smaps is megabytes once split: not part of what the process holds.
    sys(sys_madvise, reinterpret_cast<long>(smaps), sizeof smaps, madv_dontneed);
}
