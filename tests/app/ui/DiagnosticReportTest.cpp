#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "OVLCommon/OVLLogger.h"
#include "app/engine/SystemDescription.h"
#include "app/ui/DiagnosticReport.h"
#include "fakes/TestFolder.h"

using namespace orv;
namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A machine whose files carry identifiers that must not leave it.
fs::path machineFixture() {
    const fs::path root = fs::path(getenv("ORVANELLE_HOME")) / "machine";
    writeFile(root / "etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
    writeFile(root / "etc/hostname", "alices-laptop\n");
    writeFile(root / "proc/cpuinfo",
              "processor\t: 0\nmodel name\t: Test CPU 3000\nSerial\t\t: 00000000deadbeef\n"
              "processor\t: 1\nmodel name\t: Test CPU 3000\nSerial\t\t: 00000000deadbeef\n");
    writeFile(root / "proc/meminfo", "MemTotal:       16318464 kB\nMemFree:  1000 kB\n");
    writeFile(root / "sys/class/dmi/id/product_serial", "PF3XK9QZ\n");
    writeFile(root / "sys/class/dmi/id/product_uuid", "4c4c4544-0042-3510-8052-b4c04f4e3132\n");
    writeFile(root / "sys/class/net/eth0/address", "3c:22:fb:12:34:56\n");
    return root;
}

DiagnosticReport::Fields fixtureFields() {
    const SystemDescription machine(machineFixture(),
                                    SystemDescription::Kernel{"Linux", "6.1.0-13-amd64", "#1 SMP Debian", "x86_64"});
    DiagnosticReport::Fields fields;
    fields.productName = "Orvanelle";
    fields.category = "Cast";
    fields.shortVersion = "1.4.0";
    fields.bundleVersion = "140";
    fields.buildID = "r1234";
    fields.osVersion = machine.osVersion();
    fields.email = "alice@example.org";
    fields.description = "Stutters after 10 s; token=mine stays as I wrote it";
    fields.systemInformation = machine.profile();
    return fields;
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

}  // namespace

TEST(DiagnosticReport, ReportHoldsTheLinesInOrderAndNoMachineIdentifiers) {
    auto fields = fixtureFields();
    const std::string text = DiagnosticReport::reportText(fields);
    const std::string head =
        "Product:  Orvanelle  (Cast)\n"
        "Version:  1.4.0 (140)\n"
        "Build ID:  r1234\n"
        "Operating system:  Debian GNU/Linux 12 (bookworm), Linux 6.1.0-13-amd64\n"
        "User e-mail:  alice@example.org\n"
        "\n***** User description: *****\n"
        "Stutters after 10 s; token=mine stays as I wrote it"
        "\n\n***** System Information: *****\n";
    ASSERT_EQ(text.substr(0, head.size()), head);
    EXPECT_NE(text.find("Test CPU 3000"), std::string::npos);
    EXPECT_NE(text.find("Memory: 15.6 GB"), std::string::npos);
    for (const char* identifier : {"deadbeef", "alices-laptop", "PF3XK9QZ", "4c4c4544", "3c:22:fb"})
        EXPECT_EQ(text.find(identifier), std::string::npos) << identifier;

    fields.osVersion.reset();
    EXPECT_EQ(DiagnosticReport::reportText(fields).find("Operating system:"), std::string::npos);
}

TEST(DiagnosticReport, LogsLoseSecretsAndHardwareAddressesButKeepTheirStory) {
    struct Case {
        const char* line;
        const char* kept;      // what must still be there
        const char* removed;   // what must be gone; null when nothing is
    };
    const Case cases[] = {
        {"Pairing done, client-key=3f9a8b7c6d5e4f stored", "client-key=[redacted] stored", "3f9a8b7c6d5e4f"},
        {"GET /spiegel?token=abcdef123456&x=1 HTTP/1.1", "token=[redacted]&x=1", "abcdef123456"},
        {"register {\"client-key\": \"9d8c7b6a\", \"type\": \"x\"}", "\"client-key\": \"[redacted]\"", "9d8c7b6a"},
        {"Authorization: Bearer eyJhbGciOi.payload.sig", "Authorization: [redacted]", "eyJhbGciOi"},
        {"header Bearer eyJhbGciOi.payload.sig sent", "Bearer [redacted] sent", "eyJhbGciOi"},
        {"Receiver MAC 3C:22:FB:12:34:56 answered", "MAC xx:xx:xx:xx:xx:xx answered", "3C:22:FB"},
        {"adapter 3c-22-fb-12-34-56 up", "xx-xx-xx-xx-xx-xx", "3c-22-fb"},
        {"serialNumber=SN-ABC-123456 model=Q7", "serialNumber=[redacted] model=Q7", "SN-ABC-123456"},
        {"TV asks for pin: 4711", "pin: [redacted]", "4711"},
        {"relay sessionId=77aa88bb joined", "sessionId=[redacted]", "77aa88bb"},
        {"Receiver Living Room at 192.168.1.20 ready", "Receiver Living Room at 192.168.1.20 ready", nullptr},
        {"keyframe interval 2 s, monkey business", "keyframe interval 2 s, monkey business", nullptr},
        {"uuid:4f1c-9a20-11aa at 12:30:45.123", "uuid:4f1c-9a20-11aa at 12:30:45.123", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string out = DiagnosticReport::redacted(c.line);
        EXPECT_EQ(DiagnosticReport::redacted(std::string(c.line) + "\nnext line\n"), out + "\nnext line\n");
        if (c.kept) {
            EXPECT_NE(out.find(c.kept), std::string::npos) << out;
        }
        if (c.removed) {
            EXPECT_EQ(out.find(c.removed), std::string::npos) << out;
        }
    }
}

TEST(DiagnosticReport, HugeTokensAndOddBytesInALogAreHandled) {
    // A long credential is redacted whole; a line too long to be checked stays out.
    const std::string token(60000, 'A');
    std::string out = DiagnosticReport::redacted("before\nsecret=" + token + " after\nlast");
    EXPECT_TRUE(out == "before\nsecret=[redacted] after\nlast") << out.size();
    out = DiagnosticReport::redacted("Bearer " + token);
    EXPECT_TRUE(out == "Bearer [redacted]") << out.size();
    const std::string huge = "secret=" + std::string(4u << 20, 'A');
    out = DiagnosticReport::redacted("before\n" + huge + "\nlast");
    EXPECT_TRUE(out == "before\n[a line of 4194311 bytes left out]\nlast") << out.substr(0, 200);
    // Bytes that are not UTF-8 do not take the rest of the log with them.
    const std::string odd = "bad \xff\xfe bytes token=abc\nnext line";
    out = DiagnosticReport::redacted(odd);
    EXPECT_EQ(out.find("abc"), std::string::npos) << out;
    EXPECT_NE(out.find("\nnext line"), std::string::npos) << out;
}

TEST(DiagnosticReport, BodyIsTheUploadLayoutWithTheReportVerbatimAndTheLogsRedacted) {
    const fs::path logs = fakes::freshTestFolder("report-logs");
    // prepare() moves these one place back: they become the previous and the old log.
    writeFile(logs / "orvanelle.log", "previous run: client-key=PREVKEY123\n");
    writeFile(logs / "orvanelle.log.1", "old run: device 3c:22:fb:12:34:56\n");
    OVLLogger logger(logs);
    logger.prepare();
    OVLLogMessage(logger, nullptr, "current run: token=CURTOKEN99");

    const auto fields = fixtureFields();
    const DiagnosticReport report = DiagnosticReport::build(logger, fields);
    EXPECT_EQ(report.report, DiagnosticReport::reportText(fields));
    EXPECT_EQ(report.email, "alice@example.org");
    const std::string head = "\n>>>> Problem description from user " +
                             OVLLogger::uploadEmailField(std::string("alice@example.org")) + " :\n\n" + report.report +
                             "\n\nOLD LOG CONTENTS\nold run: device xx:xx:xx:xx:xx:xx\n";
    ASSERT_EQ(report.body.substr(0, head.size()), head);
    EXPECT_NE(report.body.find("PREVIOUS LOG CONTENTS\nprevious run: client-key=[redacted]\n"), std::string::npos);
    EXPECT_NE(report.body.find("current run: token=[redacted]"), std::string::npos);
    for (const char* secret : {"PREVKEY123", "CURTOKEN99", "3c:22:fb"})
        EXPECT_EQ(report.body.find(secret), std::string::npos) << secret;
}

TEST(DiagnosticReport, ArchiveHoldsExactlyTheBodyAndNeverReplacesAFile) {
    DiagnosticReport report;
    report.body = "report body\nwith lines é\n" + std::string(1500, 'x');
    const fs::path folder = fs::path(getenv("ORVANELLE_HOME")) / "archive";
    const auto now = std::chrono::system_clock::now();
    std::string error;
    const auto path = report.writeArchive(folder, now, &error);
    ASSERT_TRUE(path) << error;
    EXPECT_EQ(path->parent_path(), folder);
    EXPECT_EQ(path->extension(), ".gz");
    struct stat info {};
    ASSERT_EQ(stat(path->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // GNU tar reads it back: one member, the body byte for byte.
    EXPECT_EQ(run("tar -tzf '" + path->string() + "'"), std::string(DiagnosticReport::kArchiveMemberName) + "\n");
    EXPECT_EQ(run("tar -xzOf '" + path->string() + "' " + DiagnosticReport::kArchiveMemberName), report.body);

    DiagnosticReport other;
    other.body = "other";
    EXPECT_FALSE(other.writeArchive(folder, now, &error));
    EXPECT_NE(error.find("File exists"), std::string::npos) << error;
    EXPECT_EQ(run("tar -xzOf '" + path->string() + "' " + DiagnosticReport::kArchiveMemberName), report.body);
}
