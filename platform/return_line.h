// The way back from a worker's thread to an object that lives on the dialog's thread: a call
// posted here runs on the object's thread when its event loop next turns, and never once the
// object has closed the line (which it does as it goes).
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

class ReturnLine {
public:
    static std::shared_ptr<ReturnLine> To(QObject* home) {
        return std::shared_ptr<ReturnLine>(new ReturnLine(home));
    }

    // Any thread.
    void Post(std::function<void()> call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Qt drops a queued call whose object is deleted before it is delivered; the lock
        // keeps the object from going while the call is being queued.
        if (m_home)
            QMetaObject::invokeMethod(m_home, std::move(call), Qt::QueuedConnection);
    }

    // The home's thread, before the home goes.
    void Close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_home = nullptr;
    }

private:
    explicit ReturnLine(QObject* home) : m_home(home) {}
    std::mutex m_mutex;
    QObject* m_home;
};

}  // namespace platform
