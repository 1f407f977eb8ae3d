// Helpers every test suite shares, with or without the simulated board.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Makes the one QApplication of a test process (offscreen).
void EnsureApplication();

// Runs the test in a new temporary directory and removes it afterwards.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    std::string m_previous;
};

// The messages of the activity log's records (the text after "timestamp - "), in order;
// the start record included.
std::vector<std::string> ReadLogMessages(const std::string& path = "RavlenLog.txt");

// A whole file as bytes (empty when it cannot be read), and a file made of these bytes.
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& text);

// The file system stops answering: while held, every open and write of the program's files
// waits, on whichever thread makes it. For a minute at most: should the dialog's thread
// itself be caught in it, the test then fails on its checks rather than hanging.
class HeldFileSystem {
public:
    ~HeldFileSystem() { Release(); }
    void Hold();
    void Release();

private:
    std::thread m_watchdog;
    std::mutex m_mutex;
    std::condition_variable m_over;
    bool m_ended = false;
};

// Writes into a pipe until it takes no more (its write end waits as before afterwards).
void FillPipe(int writeEnd);
// Takes everything in a pipe without waiting, which also frees a writer that waits on it.
std::string DrainPipe(int readEnd);

// Switches the C library to de_DE.UTF-8, made with localedef into the working directory when
// the system has none. False when no such locale can be had.
bool UseDecimalCommaLocale();
