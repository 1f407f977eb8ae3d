/*
 * Reads and writes tube records on a background FileWorker. Results come back through a Shared
 * block that the store and each queued job both hold by shared pointer, so a job still running
 * after the store is destroyed keeps its state alive. Load reads the record file, tries the
 * short-named file when that one is missing, and moves an unreadable file aside; it then stores
 * the result and calls news, and TakeLoaded hands it over. Save keeps only the newest formatted
 * text and queues at most one job, which writes whatever is pending when it runs.
 */
#include "care/record_store.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/output_file.h"

namespace care {

namespace {

// A record is a few hundred bytes; anything much larger is not one.
constexpr size_t kLargestRecord = 64 * 1024;

}  // namespace

// State shared between the owner's thread and the worker's jobs; every field but news is read and
// written under mutex.
struct RecordStore::Shared {
    std::function<void()> news;
    std::mutex mutex;
    std::optional<Loaded> loaded;
    // The newest record waiting for the worker, and its file; one save job at most is queued.
    std::optional<std::string> pendingText;
    std::string pendingPath;
    bool saveQueued = false;
    std::string saveFailure;
    uint64_t savesDone = 0;

    void Tell() {
        if (news)
            news();
    }
};

RecordStore::RecordStore(std::string folder, std::function<void()> news)
    : m_folder(std::move(folder)),
      m_shared(std::make_shared<Shared>()),
      m_worker(std::make_unique<platform::FileWorker>(4)) {
    m_shared->news = std::move(news);
}

// The save under way, if any, finishes on the worker's thread by itself; nobody waits.
RecordStore::~RecordStore() = default;

std::string RecordStore::PathOf(const std::string& serial) const {
    return m_folder + "/" + TubeRecordFileName(serial);
}

void RecordStore::Load(const std::string& serial, const std::string& setAsideStamp) {
    const std::string path = PathOf(serial);
    const std::string aside = m_folder + "/" + SetAsideName(TubeRecordFileName(serial), setAsideStamp);
    // The job captures shared by value, so it can finish after the store is gone without touching
    // freed memory.
    m_worker->TryPost([shared = m_shared, serial, path, aside] {
        Loaded result;
        result.record.serial = serial;
        std::string contents, error;
        std::string readPath = path;
        platform::ReadOutcome outcome = platform::ReadRegularFile(path, kLargestRecord, contents, error);
        // Older versions named the file by the number without its leading zeros: read that
        // one where there is no other. The next save writes the eight-digit name.
        const std::string shortPath =
            std::filesystem::path(path).replace_filename(TubeRecordFileName(ShortSerial(serial))).string();
        // The short name is read only when ShortSerial gives a different file name; where the two
        // names match, the same file is not read a second time.
        if (outcome == platform::ReadOutcome::Missing && shortPath != path) {
            readPath = shortPath;
            outcome = platform::ReadRegularFile(shortPath, kLargestRecord, contents, error);
        }
        switch (outcome) {
            case platform::ReadOutcome::Missing:
                break;
            case platform::ReadOutcome::Read:
                if (ParseTubeRecord(contents, serial, result.record, error)) {
                    result.found = true;
                    break;
                }
                // A file that was read but does not parse is treated like one that could not be
                // read: its error becomes the damage and the file is moved aside, with found left
                // false.
                [[fallthrough]];
            case platform::ReadOutcome::Failed: {
                result.damage = error;
                std::error_code ec;
                // A failed rename is swallowed through ec: setAsideAs stays empty and the file
                // stays under its own name.
                std::filesystem::rename(readPath, aside, ec);
                if (!ec)
                    result.setAsideAs = aside;
                break;
            }
        }
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            // A later Load's result replaces one not yet taken, so only the newest is handed out.
            shared->loaded = std::move(result);
        }
        // Called outside the lock, so a news callback that takes the result at once does not
        // deadlock on the mutex.
        shared->Tell();
    });
}

std::optional<RecordStore::Loaded> RecordStore::TakeLoaded() {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    std::optional<Loaded> loaded;
    // The swap leaves loaded empty, so each result is given out once and a second call returns
    // nothing.
    loaded.swap(m_shared->loaded);
    return loaded;
}

void RecordStore::Save(const TubeRecord& record) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->pendingText = FormatTubeRecord(record);
    m_shared->pendingPath = PathOf(record.serial);
    // A job already queued reads pendingText when it runs, so it will write this newer text and no
    // second job is posted.
    if (m_shared->saveQueued)
        return;
    // If the worker refuses the post, saveQueued stays false and the text stays pending until the
    // next Save posts again.
    m_shared->saveQueued = m_worker->TryPost([shared = m_shared, folder = m_folder] {
        std::string text, path;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            // Cleared under the lock before the text is taken, so a Save arriving during the write
            // queues a fresh job rather than being lost.
            shared->saveQueued = false;
            if (!shared->pendingText)
                return;
            text = std::move(*shared->pendingText);
            path = shared->pendingPath;
            shared->pendingText.reset();
        }
        std::string error;
        std::error_code ec;
        // Errors here are ignored; a folder that cannot be made shows up as
        // ReplaceFileAtomically's failure.
        std::filesystem::create_directories(folder, ec);
        const bool saved = platform::ReplaceFileAtomically(path, text, error);
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (saved)
                ++shared->savesDone;
            else
                shared->saveFailure = error;
        }
        // Success calls no news: the owner sees it only by polling SavesDone.
        if (!saved)
            shared->Tell();
    });
}

std::string RecordStore::TakeSaveFailure() {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    std::string failure;
    failure.swap(m_shared->saveFailure);
    return failure;
}

uint64_t RecordStore::SavesDone() const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->savesDone;
}

}  // namespace care
