#include "scratch.h"

#include "messages.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#ifdef _WIN32
#include <thread>
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// The name the front ends' words start with, where a test words a line in this process.
const char* const program_name = "parvex-tests";

namespace fs = std::filesystem;

sha256_sum sum_of_text(const std::string& text)
{
    sha256_sum sum{};
    EXPECT_TRUE(sum_of_bytes(text.data(), text.size(), sum));
    return sum;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    // In blocks, not byte by byte: the tests read hundreds of MiB, some under the sanitizers.
    std::string bytes;
    char block[65536];
    while (in.read(block, sizeof block) || in.gcount() > 0)
        bytes.append(block, static_cast<std::size_t>(in.gcount()));
    return bytes;
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string fixture(const std::string& name)
{
#ifdef _WIN32
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return (fs::path(self).parent_path() / FIXTURES_PATH / fs::u8path(name)).lexically_normal().u8string();
#else
    return std::string(FIXTURES_PATH) + "/" + name;
#endif
}

void cut(const std::string& name, const std::size_t size) { write_file(name, read_file(name).substr(0, size)); }

std::string piece(const int number, const std::string& prefix)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", number);
    return prefix + digits + ".pvx";
}

std::string mixed_bytes(std::size_t n)
{
    std::mt19937 random(12345);
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>(i < 256 ? i : random() & 0xff);
    return bytes;
}

std::map<std::string, std::string> files_in(const std::string& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (!entry.is_symlink() && entry.is_regular_file()) // a link loop has no kind to ask for
            files[fs::relative(entry.path(), dir).generic_string()] = read_file(entry.path().string());
    return files;
}

#ifdef _WIN32

namespace {

// Tells cmake/wine-run that wine did start this binary, so that a failure
// from here on is the test's and never tried again.
const bool started_marked = [] {
    if (const char* marker = std::getenv("PARVEX_STARTED"))
        std::ofstream{marker};
    return true;
}();

// Wine, on a busy machine, now and then fails to start a program that is
// there: CreateProcess fails, or the process dies before its first
// instruction of its own, with nothing written. Such a start is tried again,
// this many times at the most; a program that ran is never run again.
constexpr int start_tries = 5;

bool wine_failed_to_start(const DWORD code, const Outcome& run)
{
    constexpr DWORD dll_not_found = 0xC0000135;
    constexpr DWORD dll_init_failed = 0xC0000142;
    return (code == dll_not_found || code == dll_init_failed) && run.out.empty() && run.err.empty();
}

// Reads a pipe to its end, or to its first line feed with first_line_only, and closes it.
void read_pipe(HANDLE pipe, std::string& sink, bool first_line_only)
{
    char chunk[65536];
    DWORD n = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &n, nullptr) != 0 && n > 0) {
        sink.append(chunk, n);
        if (first_line_only && sink.find('\n') != std::string::npos)
            break;
    }
    CloseHandle(pipe);
}

// Console lines end in CR LF; the rest must be as on Linux.
std::string without_carriage_returns(const std::string& out)
{
    std::string lines;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r'))
            ADD_FAILURE() << "a line feed without a carriage return at " << i << " of:\n" << out;
        if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')
            continue;
        lines.push_back(out[i]);
    }
    return lines;
}

// One start of the program: started is false when wine could not start it at all.
Outcome run_once(const std::string& program_path, const std::string& dir, const Run& how, bool& started_it)
{
    Outcome run;
    started_it = false;
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (CreatePipe(&out_read, &out_write, &inherited, 0) == 0 ||
        CreatePipe(&err_read, &err_write, &inherited, 0) == 0) {
        ADD_FAILURE() << "CreatePipe failed";
        started_it = true; // nothing to try again
        return run;
    }
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_in =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_in;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    // The program lies where the build put it, relative to this test binary.
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring program = (fs::path(self).parent_path() / fs::u8path(program_path)).lexically_normal().wstring();
    std::wstring command = L"\"" + program + L"\"";
    for (const std::string& argument : how.arguments)
        command += L" \"" + fs::u8path(argument).wstring() + L"\""; // the tests' arguments hold no quotes
    const std::wstring folder = fs::path(dir).wstring();
    PROCESS_INFORMATION process{};
    const bool started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        folder.c_str(), &startup, &process) != 0;
    CloseHandle(out_write);
    CloseHandle(err_write);
    CloseHandle(null_in);
    if (!started) {
        run.err = "cannot start the program, error " + std::to_string(GetLastError());
        CloseHandle(out_read);
        CloseHandle(err_read);
        return run;
    }
    std::thread err_reader(read_pipe, err_read, std::ref(run.err), false);
    read_pipe(out_read, run.out, how.leave_after_first_line);
    err_reader.join();
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code) != 0)
        run.status = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    started_it = !wine_failed_to_start(code, run);
    if (!how.raw_output)
        run.out = without_carriage_returns(run.out);
    run.err = without_carriage_returns(run.err);
    return run;
}

} // namespace

Outcome run_program(const std::string& program_path, const std::string& dir, const Run& how)
{
    for (int attempt = 1;; ++attempt) {
        bool started = false;
        Outcome run = run_once(program_path, dir, how, started);
        if (started)
            return run;
        if (attempt == start_tries) {
            ADD_FAILURE() << program_path << ": " << run.err << " (status " << run.status << "), in " << start_tries
                          << " tries";
            return run;
        }
        std::printf("wine did not start %s (%s, status %d): starting it again, try %d of %d\n", program_path.c_str(),
                    run.err.c_str(), run.status, attempt + 1, start_tries);
        Sleep(1000);
    }
}

#else

namespace {

// Reads both pipes to their end without letting either fill up; or stdout
// only to its first line feed, with leave_after_first_line.
void drain(int out_fd, int err_fd, Outcome& run, bool leave_after_first_line)
{
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            ADD_FAILURE() << "poll failed";
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char chunk[65536];
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0)
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
            if (n <= 0 || (i == 0 && leave_after_first_line && run.out.find('\n') != std::string::npos)) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
}

} // namespace

Outcome run_program(const std::string& program, const std::string& dir, const Run& how)
{
    Outcome run;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : how.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        ADD_FAILURE() << "pipe failed";
        return run;
    }
    const pid_t child = fork();
    if (child == 0) {
        const int null_in = open("/dev/null", O_RDONLY);
        if (chdir(dir.c_str()) != 0 || null_in < 0)
            _exit(127);
        dup2(null_in, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        std::signal(SIGXFSZ,
                    SIG_DFL); // as a shell leaves it: the program itself must turn a write past the limit into EFBIG
        if (how.file_size_limit != no_file_size_limit) {
            const rlimit limit{static_cast<rlim_t>(how.file_size_limit), static_cast<rlim_t>(how.file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(127);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    drain(out_pipe[0], err_pipe[0], run, how.leave_after_first_line);
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return run;
}

#endif

Outcome run_parvex(const std::string& dir, const std::uint64_t file_size_limit, const bool leave_after_first_line)
{
    Run how;
    how.arguments = {"--help", "parvex.txt"};
    how.file_size_limit = file_size_limit;
    how.leave_after_first_line = leave_after_first_line;
    return run_program(FILE_PARVEX_PATH, dir, how);
}

Outcome run_join(const std::string& dir, const std::vector<std::string>& arguments, const std::uint64_t file_size_limit)
{
    Run how;
    how.arguments = arguments;
    how.file_size_limit = file_size_limit;
    how.raw_output = !arguments.empty() && arguments.back() == "-"; // the joined bytes, not text
    return run_program(FILE_PARVEX_JOIN_PATH, dir, how);
}

std::string after_banner(const std::string& out)
{
    static const std::regex banner("program sourse:[^\n]*file-parvex\\.cpp\n"
                                   "compile date:(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                   "( [1-9]|[12][0-9]|3[01]) [0-9]{4},"
                                   "([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\n\n");
    std::smatch match;
    if (!std::regex_search(out, match, banner, std::regex_constants::match_continuous)) {
        ADD_FAILURE() << "no banner at the start of:\n" << out;
        return out;
    }
    return match.suffix();
}

void Scratch::SetUp()
{
    // A new name each time: tests of several processes share the temporary folder.
    std::random_device seed;
    std::mt19937 random(seed());
    do
        dir = (fs::temp_directory_path() / ("parvex-test-" + std::to_string(random()))).string();
    while (!fs::create_directory(dir));
    previous_dir = fs::current_path().string();
    fs::current_path(dir);
}

void Scratch::TearDown()
{
    fs::current_path(previous_dir);
    fs::remove_all(dir);
}
