// `tolvnet transcode` against the `iconv` command: the whole process of each
// on the same 16 MiB input read from a file, writing to /dev/null, timed
// from fork to exit; the peak resident memory of each process
// (peak_rss_bytes, from wait4, of processes started by a small launcher)
// is reported beside the time.  Before the
// cases are timed, both commands' outputs for each input are compared and
// must be equal.
//
// The input is mostly ASCII European text with Latin-1 letters (its UTF-8
// form, its ISO-8859-1 form, its UCS-2LE form), the common case of the tool.
//
//   TOLVNET_TRANSCODE_TOOL  another tolvnet binary to measure (e.g. an older
//                           build, for before-and-after figures)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "test_files.h"

namespace {

const size_t kInputSize = 16u << 20;

const char *Tool() {
    const char *t = getenv("TOLVNET_TRANSCODE_TOOL");
    return t && *t ? t : TOLVNET_TOOL_PATH;
}

// The UTF-8 text: words with and without Latin-1 letters, 16 MiB, cut at a
// character boundary.
std::string MakeUtf8() {
    const char *words[] = {"caf\xC3\xA9", "na\xC3\xAFve", "r\xC3\xA9sum\xC3\xA9", "plain", "text", "\xC3\xBC" "ber",
                           "stra\xC3\x9F" "e", "and", "the", "firmware", "status", "OK", "12:00"};
    std::string s;
    s.reserve(kInputSize + 16);
    unsigned x = 12345;
    while (s.size() < kInputSize) {
        x = x * 1103515245u + 12345u;
        s += words[(x >> 16) % (sizeof words / sizeof words[0])];
        s += (x >> 8) % 11 == 0 ? '\n' : ' ';
    }
    s.resize(kInputSize);
    while (!s.empty() && ((unsigned char)s.back() & 0xC0) == 0x80)
        s.pop_back();
    if (!s.empty() && (unsigned char)s.back() >= 0xC0)
        s.pop_back();
    return s;
}

// UTF-8 (only characters below U+0100) into ISO-8859-1 or UCS-2LE.
std::string Narrow(const std::string &utf8, bool ucs2) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); i++) {
        unsigned c = (unsigned char)utf8[i];
        if (c >= 0xC0)
            c = ((c & 0x1F) << 6) | ((unsigned char)utf8[++i] & 0x3F);
        out += (char)c;
        if (ucs2)
            out += '\0';
    }
    return out;
}

struct Direction {
    const char *name;
    const char *from, *to;              // ours
    const char *iconv_from, *iconv_to;  // iconv's names
    int input;                          // 0 UTF-8, 1 ISO-8859-1, 2 UCS-2LE
};
const Direction kDirections[] = {
    {"utf8_to_latin1", "utf-8", "iso-8859-1", "UTF-8", "ISO-8859-1", 0},
    {"utf8_to_cp1252", "utf-8", "windows-1252", "UTF-8", "WINDOWS-1252", 0},
    {"latin1_to_utf8", "iso-8859-1", "utf-8", "ISO-8859-1", "UTF-8", 1},
    {"ucs2le_to_utf8", "ucs-2le", "utf-8", "UCS-2LE", "UTF-8", 2},
};

// The three input files, written once.
const std::string &InputFile(int which) {
    static std::string paths[3];
    if (paths[which].empty()) {
        static std::string utf8 = MakeUtf8();
        std::string data = which == 0 ? utf8 : Narrow(utf8, which == 2);
        char path[] = "/tmp/tolvnet-bench-transcode-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0 || write(fd, data.data(), data.size()) != (ssize_t)data.size())
            abort();
        close(fd);
        paths[which] = path;
        static bool cleanup = atexit([] {
            for (const std::string &p : paths)
                if (!p.empty())
                    unlink(p.c_str());
        }) == 0;
        (void)cleanup;
    }
    return paths[which];
}

struct Run {
    bool ok = false;
    double seconds = 0;
    long peak_rss_kib = 0;
};

// Runs argv with stdin from in and stdout to out; wall time and peak RSS.
Run Spawn(const std::vector<std::string> &args, const std::string &in, const std::string &out) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    Run r;
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid == 0) {
        int i = open(in.c_str(), O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (i < 0 || o < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0)
            _exit(127);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage ru;
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid)
        return r;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.seconds = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    r.peak_rss_kib = ru.ru_maxrss;
    return r;
}

// The kernel counts into a child's peak memory the pages it shared with its
// parent when it was forked, so the commands are started by a small
// launcher process forked before the inputs were made: requests (the words,
// the input and output paths, separated by \x1f, one a line) go down one
// pipe, results come back up another.
struct Launcher {
    FILE *requests = nullptr, *results = nullptr;

    Launcher() {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0)
            abort();
        pid_t pid = fork();
        if (pid == 0) {
            close(down[1]);
            close(up[0]);
            FILE *in = fdopen(down[0], "r"), *out = fdopen(up[1], "w");
            char *line = nullptr;
            size_t cap = 0;
            ssize_t n;
            while ((n = getline(&line, &cap, in)) > 0) {
                std::vector<std::string> words;
                std::string word;
                for (ssize_t k = 0; k < n && line[k] != '\n'; k++) {
                    if (line[k] == '\x1f') {
                        words.push_back(word);
                        word.clear();
                    } else {
                        word += line[k];
                    }
                }
                words.push_back(word);
                std::string out_path = words.back();
                words.pop_back();
                std::string in_path = words.back();
                words.pop_back();
                Run r = Spawn(words, in_path, out_path);
                fprintf(out, "%d %.9f %ld\n", r.ok ? 1 : 0, r.seconds, r.peak_rss_kib);
                fflush(out);
            }
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        requests = fdopen(down[1], "w");
        results = fdopen(up[0], "r");
    }

    Run Start(const std::vector<std::string> &args, const std::string &in, const char *out) {
        std::string line;
        for (const std::string &a : args)
            line += a + "\x1f";
        line += in + "\x1f" + out + "\n";
        Run r;
        int ok = 0;
        if (fputs(line.c_str(), requests) < 0 || fflush(requests) != 0 ||
            fscanf(results, "%d %lf %ld", &ok, &r.seconds, &r.peak_rss_kib) != 3)
            return Run();
        r.ok = ok == 1;
        return r;
    }
};

Launcher *launcher = nullptr;

Run RunProcess(const std::vector<std::string> &args, const std::string &in, const char *out) {
    return launcher->Start(args, in, out);
}

std::vector<std::string> Command(const Direction &d, bool ours) {
    if (ours)
        return {Tool(), "transcode", "--from", d.from, "--to", d.to};
    return {"iconv", "-f", d.iconv_from, "-t", d.iconv_to};
}

// Both commands give the same bytes for the direction's input.
bool SameOutputs(const Direction &d) {
    std::string a = "/tmp/tolvnet-bench-transcode-ours", b = "/tmp/tolvnet-bench-transcode-iconv";
    bool ok = RunProcess(Command(d, true), InputFile(d.input), a.c_str()).ok &&
              RunProcess(Command(d, false), InputFile(d.input), b.c_str()).ok;
    std::string x = tolvnet_test::ReadFile(a), y = tolvnet_test::ReadFile(b);
    unlink(a.c_str());
    unlink(b.c_str());
    return ok && !x.empty() && x == y;
}

void BM_Transcode(benchmark::State &state, const Direction d, bool ours) {
    if (!SameOutputs(d)) {
        state.SkipWithError("the tool and iconv give different outputs (or one failed)");
        return;
    }
    std::vector<std::string> cmd = Command(d, ours);
    const std::string &in = InputFile(d.input);
    long peak = 0;
    for (auto _ : state) {
        Run r = RunProcess(cmd, in, "/dev/null");
        if (!r.ok) {
            state.SkipWithError("the command failed");
            return;
        }
        state.SetIterationTime(r.seconds);
        if (r.peak_rss_kib > peak)
            peak = r.peak_rss_kib;
    }
    state.counters["peak_rss_bytes"] = (double)peak * 1024.0;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kInputSize);
}

int Register() {
    launcher = new Launcher();  // while this process is still small
    for (const Direction &d : kDirections)
        for (bool ours : {true, false}) {
            std::string name = std::string("transcode_16MiB_") + d.name + (ours ? "/tolvnet" : "/iconv");
            benchmark::RegisterBenchmark(name.c_str(), BM_Transcode, d, ours)->UseManualTime()->Unit(benchmark::kMillisecond);
        }
    return 0;
}
const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();
