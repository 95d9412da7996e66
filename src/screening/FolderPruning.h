// Keeps the program folder bounded: every screened message leaves an information record,
// and changed ones a backup and a report, deferred pictures go to Images and fragments of
// split messages to Partials. What is older than a number of days goes, except what a
// recent record still links to: following a link in a notice rewrites the message's
// record, which keeps its backup and report for that long again.
#pragma once

#include <cstdint>

#include "foundation/VornThread.h"

namespace gatemoor {

struct TPruneResult {
    int removed = 0;           // files deleted
    std::uintmax_t bytes = 0;  // their size
    bool stopped = false;      // the calling worker was asked to stop before the end
};

// Deletes, below the program folder, the files last written more than `keepDays` days
// ago: backups and reports that no younger information record names, saved pictures,
// fragments of split messages, and records that name neither a backup nor a report
// that is still there (PruneEmailInfoFolder). Folders, links and files the folders do
// not keep are left alone. On a worker thread it stops when the worker must stop. Never
// throws.
TPruneResult PruneProgramFolder(int keepDays);

// Prunes the program folder once on a thread of its own ("Del Reports" days) and writes
// what it removed to the activity log.
class TPruneProgramFolderThread : public TVornThread {
public:
    explicit TPruneProgramFolderThread(int keepDays);

    // Read once the thread has finished.
    [[nodiscard]] const TPruneResult& Result() const { return result_; }

protected:
    void Execute() override;

private:
    int keepDays_;
    TPruneResult result_;
};

}  // namespace gatemoor
