/*
 * Provides shared test helpers. These are a single offscreen QApplication created on demand, and a
 * scratch directory that serves as working directory and data home while it lives. There are also
 * readers and writers for whole files and log lines, and a file-system hold with a 60 s watchdog.
 * The rest fill and drain pipes and switch to a German locale so number formatting uses a decimal
 * comma.
 */
#include "tests/support/test_common.h"

#include <fcntl.h>
#include <QApplication>

#include <unistd.h>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/output_file.h"

void EnsureApplication() {
    if (QApplication::instance())
        return;
    // argc and argv are static because QApplication keeps references to them for its whole life.
    static int argc = 1;
    static char name[] = "RavlenCtrl";
    static char* argv[] = {name, nullptr};
    // The overwrite flag 0 keeps any platform the environment already chose.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The application is never deleted; it lives until the process exits.
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
}

ScratchDirectory::ScratchDirectory() {
    char tmpl[] = "/tmp/ravlen-test-XXXXXX";
    char* dir = mkdtemp(tmpl);
    m_path = dir ? dir : "/tmp";
    m_previous = std::filesystem::current_path().string();
    std::filesystem::current_path(m_path);
    // The user's data folder (the tube's record, the event journal) lies in it too.
    setenv("XDG_DATA_HOME", (m_path + "/data").c_str(), 1);
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ec;
    std::filesystem::current_path(m_previous, ec);
    // Owner rights are restored on the top directory first, so a test that removed them does not
    // block the removal.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(m_path, ec);
}

std::vector<std::string> ReadLogMessages(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find("\r\n", pos);
        if (end == std::string::npos)
            end = all.size();
        std::string line = all.substr(pos, end - pos);
        // The first 18 characters of each line are dropped; shorter lines are kept whole.
        out.push_back(line.size() >= 18 ? line.substr(18) : line);
        // Skips the CRLF. After a trailing CRLF, pos lands exactly on the end, so "ab\r\n" yields
        // just "ab" with no empty last entry.
        pos = end + 2;
    }
    return out;
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

void HeldFileSystem::Hold() {
    m_ended = false;
    platform::HoldFileSystemForTests(true);
    m_watchdog = std::thread([this] {
        std::unique_lock<std::mutex> lock(m_mutex);
        // If Release has not come within 60 seconds, the watchdog releases the file system itself,
        // so a stuck test cannot hold it forever.
        if (!m_over.wait_for(lock, std::chrono::seconds(60), [this] { return m_ended; }))
            platform::HoldFileSystemForTests(false);
    });
}

void HeldFileSystem::Release() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
    }
    m_over.notify_all();
    // The joinable check covers Release called without an earlier Hold.
    if (m_watchdog.joinable())
        m_watchdog.join();
    // Releases here as well, whether or not the watchdog already did.
    platform::HoldFileSystemForTests(false);
}

void FillPipe(int writeEnd) {
    const int flags = fcntl(writeEnd, F_GETFL);
    fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'x');
    // Writes 4096-byte chunks until the non-blocking write fails on a full pipe. The original
    // flags then come back, so later writes block again.
    while (write(writeEnd, chunk.data(), chunk.size()) > 0) {
    }
    fcntl(writeEnd, F_SETFL, flags);
}

std::string DrainPipe(int readEnd) {
    fcntl(readEnd, F_SETFL, fcntl(readEnd, F_GETFL) | O_NONBLOCK);
    std::string text;
    char buf[65536];
    // Stops when read returns 0 because the pipe is closed, or fails because no data is waiting.
    for (ssize_t n; (n = read(readEnd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

bool UseDecimalCommaLocale() {
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
        const std::string dir = std::filesystem::absolute("locales").string();
        std::filesystem::create_directories(dir);
        const std::string command = "localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
        // A nonzero localedef status is accepted if the locale files were still written.
        if (std::system(command.c_str()) != 0 && !std::filesystem::exists(dir + "/de_DE.UTF-8"))
            return false;
        // LOCPATH points the C library at the locale built in this directory.
        setenv("LOCPATH", dir.c_str(), 1);
        if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
            return false;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 1.5);
    // Success means printf now writes 1.5 as "1,5".
    return std::string(text) == "1,5";
}
