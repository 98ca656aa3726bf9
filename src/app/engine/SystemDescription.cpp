/*
 * Builds the diagnostics' description of the machine from files under root_ and the uname kernel
 * record. os-release supplies the distribution name, while proc/cpuinfo, proc/meminfo and
 * proc/uptime fill the hardware and uptime lines. A missing file reads as an empty string and its
 * lines are left out, so a test root holding only some files still gives a partial report. The
 * kernel record is taken once, at construction, while the files are read again on every call.
 */
#include "app/engine/SystemDescription.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "platform/StringHelpers.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

std::optional<SystemDescription::Kernel> runningKernel() {
    utsname u{};
    // When uname fails, the kernel is unknown, and its lines are left out of both osVersion and
    // profile.
    if (uname(&u) != 0) return std::nullopt;
    return SystemDescription::Kernel{u.sysname, u.release, u.version, u.machine};
}

std::string trim(std::string_view s) { return std::string(platform::trimmed(s)); }

// "key<TAB>: value" lines of /proc/cpuinfo and "Key:   value kB" lines of /proc/meminfo.
std::optional<std::string> procField(const std::string& text, std::string_view key) {
    // Returns the first line whose trimmed text before the first colon equals key, with the rest
    // trimmed; "model name\t: X" yields "X". A MemTotal value keeps its " kB", where strtod later
    // stops.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (trim(std::string_view(line).substr(0, colon)) == key) return trim(std::string_view(line).substr(colon + 1));
    }
    return std::nullopt;
}

}  // namespace

SystemDescription::SystemDescription(fs::path root) : SystemDescription(std::move(root), runningKernel()) {}

SystemDescription::SystemDescription(fs::path root, std::optional<Kernel> kernel)
    : root_(std::move(root)), kernel_(std::move(kernel)) {}

std::string SystemDescription::readFile(const fs::path& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    if (!in) return {};
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::map<std::string, std::string> SystemDescription::parseOsRelease(std::string_view text) {
    std::map<std::string, std::string> fields;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        const std::string trimmed = trim(line);
        if (trimmed.empty() || trimmed[0] == '#') continue;
        const auto eq = trimmed.find('=');
        // Lines without '=', or with nothing before it, are skipped.
        if (eq == std::string::npos || eq == 0) continue;
        const std::string key = trimmed.substr(0, eq);
        std::string_view raw = std::string_view(trimmed).substr(eq + 1);
        std::string value;
        // Inside double quotes a backslash makes the next character literal; single quotes take
        // everything verbatim. The value ends at the closing quote, and text after it is dropped,
        // so "Foo \"X\" 1" gives Foo "X" 1.
        if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
            const char quote = raw.front();
            for (size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
                if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
                value += raw[i];
            }
        } else {
            value = std::string(raw);
        }
        // A repeated key keeps its last value.
        fields[key] = value;
    }
    return fields;
}

std::optional<std::string> SystemDescription::distributionName() const {
    std::string text = readFile("etc/os-release");
    // usr/lib/os-release is read only when etc/os-release is missing or empty.
    if (text.empty()) text = readFile("usr/lib/os-release");
    if (text.empty()) return std::nullopt;
    auto fields = parseOsRelease(text);
    // PRETTY_NAME wins. Otherwise NAME is joined with VERSION_ID, so NAME=Foo and VERSION_ID=12
    // give "Foo 12"; with no NAME there is no name.
    if (!fields["PRETTY_NAME"].empty()) return fields["PRETTY_NAME"];
    if (fields["NAME"].empty()) return std::nullopt;
    return fields["VERSION_ID"].empty() ? fields["NAME"] : fields["NAME"] + " " + fields["VERSION_ID"];
}

std::optional<std::string> SystemDescription::osVersion() const {
    const auto distribution = distributionName();
    // trim removes the joining space, so an empty sysname and release count as an unknown kernel.
    const std::string kernel = kernel_ ? trim(kernel_->sysname + " " + kernel_->release) : std::string();
    // Gives, for example, "Foo 12, Linux 6.1.0"; either half alone is returned as it stands.
    if (distribution && !kernel.empty()) return fmt::format("{}, {}", *distribution, kernel);
    if (distribution) return distribution;
    if (!kernel.empty()) return kernel;
    return std::nullopt;
}

std::string SystemDescription::profile() const {
    std::string out = "Hardware:\n\n";
    const std::string cpuinfo = readFile("proc/cpuinfo");
    if (kernel_) out += fmt::format("      Machine: {}\n", kernel_->machine);
    if (auto model = procField(cpuinfo, "model name")) out += fmt::format("      Processor Name: {}\n", *model);
    size_t processors = 0;
    std::istringstream cpus(cpuinfo);
    for (std::string line; std::getline(cpus, line);) {
        // Counts the lines that start with "processor"; zero leaves the line out.
        if (line.rfind("processor", 0) == 0) ++processors;
    }
    if (processors) out += fmt::format("      Number of Processors: {}\n", processors);
    if (auto mem = procField(readFile("proc/meminfo"), "MemTotal")) {
        // MemTotal is in KiB, so dividing by 1024² gives GiB: 16318864 kB shows as 15.6 GB.
        const double kib = std::strtod(mem->c_str(), nullptr);
        out += fmt::format("      Memory: {:.1f} GB\n", kib / (1024.0 * 1024.0));
    }

    out += "\nSoftware:\n\n";
    if (auto distribution = distributionName()) out += fmt::format("      System Version: {}\n", *distribution);
    if (kernel_) {
        out += fmt::format("      Kernel Version: {} {} {}\n", kernel_->sysname, kernel_->release, kernel_->version);
    }
    const std::string uptime = readFile("proc/uptime");
    if (!uptime.empty()) {
        // The first field is seconds since boot, truncated; 93784 s gives 1 days 2:03.
        const auto seconds = static_cast<long>(std::strtod(uptime.c_str(), nullptr));
        out += fmt::format("      Time since boot: {} days {}:{:02d}\n", seconds / 86400, (seconds % 86400) / 3600,
                           (seconds % 3600) / 60);
    }
    return out;
}

}  // namespace orv
