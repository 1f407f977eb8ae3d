// The tube records' files in the data folder, read and written on a thread of their own: a
// data folder on a disk that stops answering holds up the record, never the dialog. A save
// replaces the file as a whole (new file, brought to the disk, renamed over the old one), so
// a crash or a power cut leaves the last saved record or the one before, never half of one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "care/tube_record.h"
#include "platform/file_worker.h"

namespace care {

class RecordStore {
public:
    // news runs on the worker's thread whenever there is something to take; the owner passes
    // it on to its own thread.
    RecordStore(std::string folder, std::function<void()> news);
    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    const std::string& Folder() const { return m_folder; }
    std::string PathOf(const std::string& serial) const;

    // Reads the record of that controller (under its eight-digit name, else under the short
    // name older versions wrote); TakeLoaded gives it once read. setAsideStamp names
    // a damaged file's new name (SetAsideName).
    void Load(const std::string& serial, const std::string& setAsideStamp);
    struct Loaded {
        TubeRecord record;  // a new, empty one when there was none or it was damaged
        bool found = false;
        // A file that could not be taken: why, and the name it is kept under now (empty when
        // it could not even be moved aside; the next save then replaces it).
        std::string damage;
        std::string setAsideAs;
    };
    std::optional<Loaded> TakeLoaded();

    // Hands the record over to be saved. Never waits: a save still waiting for the disk is
    // replaced by this newer one.
    void Save(const TubeRecord& record);
    // The reason the last save failed, once; empty when it did not.
    std::string TakeSaveFailure();
    // Saves that reached the disk since the start (tests, the window).
    uint64_t SavesDone() const;

    struct Shared;

private:
    std::string m_folder;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<platform::FileWorker> m_worker;
};

}  // namespace care
