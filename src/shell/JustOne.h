// The single-instance guard: one running Gatemoor per user and window bus. The first
// program takes a lock file named after the application title ("Gatemoor.lock") in the
// window bus's folder, the runtime folder through which a second program reaches the
// first one's window; a second program finds the file taken and ends after it has asked
// the first one to show its window. The lock goes with the guard; a lock left by a
// program that was killed is taken over.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class QLockFile;

namespace gatemoor {

class TXJustOne {
public:
    // Tries to take the lock for `title` at once.
    explicit TXJustOne(const std::string& title);
    ~TXJustOne();  // releases the lock when held
    TXJustOne(const TXJustOne&) = delete;
    TXJustOne& operator=(const TXJustOne&) = delete;

    // True when another instance runs (or the lock could not be had at all).
    [[nodiscard]] bool AnotherInstanceRuns() const { return anotherInstance_; }
    // The process that holds the lock when another instance runs; 0 when unknown.
    [[nodiscard]] std::int64_t OtherProcessId() const { return otherProcessId_; }
    [[nodiscard]] const std::string& LockPath() const { return path_; }

    // Gives the lock up before this instance ends (a restart that replaces the program
    // in its own process must not find its own lock).
    void Release();

private:
    std::string path_;
    std::unique_ptr<QLockFile> lock_;
    bool anotherInstance_ = false;
    std::int64_t otherProcessId_ = 0;
};

}  // namespace gatemoor
