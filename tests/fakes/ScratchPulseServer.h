/*
 * Runs a pulseaudio daemon confined to one folder. `start` writes a startup script that opens a
 * unix socket with anonymous access and loads a null sink, then polls until the socket exists and
 * a record stream connects. `addNullSink` and `play` run pactl and pacat against the same socket
 * and folder, with their output appended to log files there. The destructor stops every pacat
 * first, then the daemon: SIGTERM, then SIGKILL after two seconds.
 */
#pragma once

// A private PulseAudio daemon for one test: its own runtime folder, socket and null sink,
// stopped when the object goes away. Also plays raw PCM into a sink through pacat.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/PulseRecordStream.h"
#include "fakes/WaitUntil.h"

extern char** environ;

namespace orv::fakes {

// Instances exist only through `start`, which returns null unless the daemon is accepting clients.
class ScratchPulseServer {
public:
    // `sinkName` becomes a null sink whose monitor source is "<sinkName>.monitor".
    static std::unique_ptr<ScratchPulseServer> start(const std::filesystem::path& folder, const std::string& sinkName) {
        // The constructor is private, so `make_unique` cannot reach it.
        std::unique_ptr<ScratchPulseServer> s(new ScratchPulseServer());
        s->folder_ = folder;
        std::filesystem::create_directories(folder / "runtime");
        std::filesystem::create_directories(folder / "home");
        // `server()` builds its address from this path.
        s->socket_ = (folder / "native").string();
        {
            // The stream is scoped so that the script is flushed and closed before the daemon
            // reads it through -F.
            std::ofstream script(folder / "daemon.pa");
            script << "load-module module-native-protocol-unix socket=" << s->socket_ << " auth-anonymous=1\n"
                   << "load-module module-null-sink sink_name=" << sinkName << "\n";
        }
        // This is the daemon's whole environment. Pointing HOME and XDG_RUNTIME_DIR into the
        // folder keeps it apart from any session daemon.
        const std::vector<std::string> env = {"HOME=" + (folder / "home").string(),
                                              "XDG_RUNTIME_DIR=" + (folder / "runtime").string(), "PATH=/usr/bin:/bin"};
        // -n skips the default script. --daemonize=no keeps the spawned pid as the daemon's own,
        // so it can be polled and signalled. An idle time of -1 keeps it running with no clients.
        const std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                               "--use-pid-file=no", "--disallow-exit", "--log-target=stderr",
                                               "-F", (folder / "daemon.pa").string()};
        s->pid_ = spawn(args, env, (folder / "daemon.log").string());
        if (s->pid_ <= 0) return nullptr;
        // Ready once a client can connect; a server that exited will not be.
        bool ready = false;
        waitUntil(
            [&] {
                // A daemon that died is reaped and its pid cleared. This ends the wait with
                // `ready` still false, and the destructor never signals a pid that may have been
                // reused.
                if (waitpid(s->pid_, nullptr, WNOHANG) == s->pid_) {
                    s->pid_ = -1;
                    return true;
                }
                ready = std::filesystem::exists(s->socket_) && platform::PulseRecordStream::connect(s->server());
                return ready;
            },
            kPatience, std::chrono::milliseconds(50));
        // On failure `s` is destroyed here, and that stops a daemon that is still running.
        return ready ? std::move(s) : nullptr;
    }

    ~ScratchPulseServer() {
        // Players go first, while the daemon they feed is still up.
        for (pid_t p : players_) stopProcess(p);
        stopProcess(pid_);
    }

    std::string server() const { return "unix:" + socket_; }

    // Loads one more null sink now, as the app does for its virtual device; false on failure.
    bool addNullSink(const std::string& sinkName) {
        const std::vector<std::string> env = {"HOME=" + (folder_ / "home").string(),
                                              "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(),
                                              "PULSE_SERVER=" + server()};
        // pactl finishes after one command, so its exit status is the answer.
        const pid_t pid = spawn({"pactl", "load-module", "module-null-sink", "sink_name=" + sinkName}, env,
                                (folder_ / "pactl.log").string());
        int status = 0;
        // A failed spawn gives -1 and returns false without waiting.
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Plays interleaved 16-bit stereo PCM at 44,100 Hz into the sink, in the background.
    void play(const std::string& sinkName, const std::vector<int16_t>& pcm) {
        // The index is the number of earlier plays, so each call gets its own file: tone0.raw,
        // then tone1.raw.
        const auto file = folder_ / ("tone" + std::to_string(players_.size()) + ".raw");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before pacat opens it.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(pcm.data()),
                                                    std::streamsize(pcm.size() * sizeof(int16_t)));
        const std::vector<std::string> env = {"HOME=" + (folder_ / "home").string(),
                                              "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(),
                                              "PULSE_SERVER=" + server()};
        // The pid is stored even when the spawn failed (-1), because `stopProcess` skips it. pacat
        // is not waited for here. It is reaped in the destructor.
        players_.push_back(spawn({"pacat", "--playback", "--raw", "--format=s16le", "--rate=44100", "--channels=2",
                                  "-d", sinkName, file.string()},
                                 env, (folder_ / "pacat.log").string()));
    }

private:
    ScratchPulseServer() = default;

    static pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const std::string& logFile) {
        // The copies supply the non-const `char*` that argv and envp need, and they outlive the
        // spawn call. Both arrays end with a null pointer.
        std::vector<std::string> a = args, e = env;
        std::vector<char*> argv, envp;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : e) envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // stdout and stderr both append to the same log, so repeated spawns of one tool add to one
        // file.
        posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        pid_t pid = -1;
        // Any nonzero result becomes -1, so callers only test `pid <= 0`.
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    static void stopProcess(pid_t pid) {
        // This skips failed spawns and a daemon already reaped in `start`.
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        // The process is polled every 20 ms for up to two seconds after SIGTERM.
        if (waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(2),
                      std::chrono::milliseconds(20)))
            return;
        // SIGKILL cannot be ignored, so the blocking wait after it returns.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }

    std::filesystem::path folder_;
    std::string socket_;
    pid_t pid_ = -1;
    std::vector<pid_t> players_;
};

}  // namespace orv::fakes
