// The SQLite store's write lock, held by a connection of its own, as
// another process of the node holds it while it writes (or a transaction
// that someone left open): writers of the store wait for it, readers do not.
#ifndef ORCH_STORE_LOCK_H
#define ORCH_STORE_LOCK_H

#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace orchtest {

class StoreLock {
   public:
    // Takes the write lock of the SQLite store at PATH, without waiting;
    // error() says why it could not.
    explicit StoreLock(const std::string &path);
    // Releases it, when still held.
    ~StoreLock();
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;

    bool held();
    const std::string &error() const { return error_; }

    // Releases the lock MS milliseconds from now, from a thread of its own,
    // while the caller runs what must wait for it.
    void release_after(int ms);
    void release();

   private:
    sqlite3 *db_ = nullptr;
    bool held_ = false;  // guarded by mu_ once a releaser runs
    std::string error_;
    std::mutex mu_;
    std::thread releaser_;
};

}  // namespace orchtest

#endif
