// Directories from the environment, shell quoting, commands and pipes, PATH look-ups.
// Every file-system call uses its error-code form; nothing throws or prints.
#include "library/shell.h"

#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

fs::path homeDir() {
    const char* home = std::getenv("HOME");
    return home ? fs::path(home) : fs::path(".");
}

static fs::path fromEnvironmentOr(const char* name, const fs::path& fallback) {
    const char* value = std::getenv(name);
    if (value && *value) return fs::path(value);
    return fallback;
}

fs::path cacheHome() { return fromEnvironmentOr("XDG_CACHE_HOME", homeDir() / ".cache"); }

fs::path dataHome() { return fromEnvironmentOr("XDG_DATA_HOME", homeDir() / ".local" / "share"); }

fs::path exeDir() {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (!ec) return exe.parent_path();
    fs::path cwd = fs::current_path(ec);
    return ec ? fs::path() : cwd;
}

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    return quoted;
}

int runQuiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

FILE* openPipeRead(const std::string& command) { return popen((command + " 2>/dev/null").c_str(), "r"); }

FILE* openPipeWrite(const std::string& command) { return popen(command.c_str(), "w"); }

int closePipe(FILE* stream) { return pclose(stream); }

void lineBufferStdout() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }

std::string findInPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return {};
    const std::string value = path;
    size_t from = 0;
    while (from <= value.size()) {
        size_t to = value.find(':', from);
        if (to == std::string::npos) to = value.size();
        const std::string part = value.substr(from, to - from);
        from = to + 1;
        if (part.empty()) continue;
        const fs::path candidate = fs::path(part) / program;
        std::error_code ec;
        if (fs::is_regular_file(fs::status(candidate, ec))) return candidate.string();
    }
    return {};
}
