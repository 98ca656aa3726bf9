/*
 * Runs a pulseaudio process confined to a test directory, waits until it serves a sink, and stops
 * it on destruction. The constructor writes a startup script and builds an environment that keeps
 * the daemon's home, runtime, state and config folders under `dir`, then forks and execs the
 * daemon. It then sets PULSE_SERVER so libpulse clients in this process reach the daemon's unix
 * socket, and polls with a PulseAudioClient until sinks are listed. `pid_` and `ready_` carry the
 * outcome to the destructor and isRunning, and log reads the file the daemon writes.
 */
#include "fakes/PrivatePulseDaemon.h"
#include "fakes/WaitUntil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/PulseAudioClient.h"

namespace orv::fakes {

namespace fs = std::filesystem;

PrivatePulseDaemon::PrivatePulseDaemon(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run");
    const fs::path socket = dir_ / "run" / "native";
    // libpulse takes a server address in the form "unix:<path>"; this string is exported as
    // PULSE_SERVER below.
    server_ = "unix:" + socket.string();
    {
        // The inner block closes the stream so the script is complete on disk before the child
        // reads it through --file.
        std::ofstream script(dir_ / "daemon.pa");
        script << "load-module module-native-protocol-unix socket=" << socket.string()
               << " auth-anonymous=1\n"
               << "load-module module-null-sink sink_name=user_speakers "
                  "sink_properties=device.description=Speakers\n"
               << "set-default-sink user_speakers\n";
    }
    // The strings are built before fork, so the child only takes pointers into them before execve.
    const std::string home = "HOME=" + (dir_ / "home").string();
    const std::string runtime = "XDG_RUNTIME_DIR=" + (dir_ / "run").string();
    const std::string pulseRuntime = "PULSE_RUNTIME_PATH=" + (dir_ / "run").string();
    const std::string pulseState = "PULSE_STATE_PATH=" + (dir_ / "home").string();
    const std::string config = "XDG_CONFIG_HOME=" + (dir_ / "home").string();
    const std::string scriptArg = "--file=" + (dir_ / "daemon.pa").string();
    const std::string logArg = "--log-target=file:" + (dir_ / "daemon.log").string();

    pid_ = fork();
    if (pid_ == 0) {
        // Standard streams go to /dev/null so the daemon prints nothing into the test output; its
        // messages go to daemon.log through --log-target.
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        const char* argv[] = {"pulseaudio",        "-n",
                              scriptArg.c_str(),   "--daemonize=no",
                              "--system=no",       "--exit-idle-time=-1",
                              "--use-pid-file=no", "--disable-shm=yes",
                              "--realtime=no",     "--high-priority=no",
                              logArg.c_str(),      nullptr};
        // This replaces the whole environment, so nothing from the test's own environment, such as
        // HOME or an inherited PULSE_SERVER, reaches the daemon.
        const char* envp[] = {
            home.c_str(),         runtime.c_str(), pulseRuntime.c_str(), pulseState.c_str(), config.c_str(),
            "PATH=/usr/bin:/bin", nullptr};
        execve("/usr/bin/pulseaudio", const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        // Reached only when execve fails; _exit skips the atexit handlers and stdio buffers copied
        // from the parent, and the parent sees the exit in its wait loop.
        _exit(127);
    }
    // On a failed fork, `ready_` stays false and PULSE_SERVER is never set, and the destructor
    // sends no signal.
    if (pid_ < 0) return;

    // This is set before polling because the connect inside the wait has to find this daemon
    // rather than any other.
    setenv("PULSE_SERVER", server_.c_str(), 1);
    // Waiting for another process to come up: real time, bounded.
    waitUntil(
        [&] {
            int status = 0;
            // A daemon that has already exited is reaped here, and `pid_` is cleared so the
            // destructor never signals a reused pid; the wait ends early with `ready_` still
            // false.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            if (!fs::exists(socket)) return false;
            auto client = platform::PulseAudioClient::connect(std::chrono::milliseconds(500));
            auto sinks = client ? client->sinks() : std::nullopt;
            // A connection alone is not enough: the daemon counts as ready only once at least one
            // sink is listed.
            ready_ = sinks && !sinks->empty();
            return ready_;
        },
        kPatience, std::chrono::milliseconds(20));
}

PrivatePulseDaemon::~PrivatePulseDaemon() {
    unsetenv("PULSE_SERVER");
    // Covers both a failed fork and a daemon already reaped during start-up.
    if (pid_ <= 0) return;
    // The daemon gets SIGTERM and up to five seconds to exit; after that comes SIGKILL and a
    // blocking waitpid, so the child is always reaped.
    kill(pid_, SIGTERM);
    if (waitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5),
                  std::chrono::milliseconds(20)))
        return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

// Yields an empty string when the daemon never wrote the file.
std::string PrivatePulseDaemon::log() const {
    std::ifstream in(dir_ / "daemon.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace orv::fakes
