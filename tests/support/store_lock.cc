#include "store_lock.h"

#include <sqlite3.h>

#include <chrono>

namespace orchtest {

StoreLock::StoreLock(const std::string &path) {
    int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        error_ = path + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        return;
    }
    held_ = true;
}

StoreLock::~StoreLock() {
    if (releaser_.joinable())
        releaser_.join();
    release();
    sqlite3_close_v2(db_);
}

bool StoreLock::held() {
    // Waits for a release under way: once its ROLLBACK ran, a writer that
    // waited may already be done, and must not find the lock still held.
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
}

void StoreLock::release_after(int ms) {
    releaser_ = std::thread([this, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        release();
    });
}

void StoreLock::release() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!held_)
        return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    held_ = false;
}

}  // namespace orchtest
