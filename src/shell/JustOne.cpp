#include "shell/JustOne.h"

#include <QLockFile>
#include <QString>

#include "platform/QtText.h"
#include "platform/WindowBus.h"

namespace gatemoor {

TXJustOne::TXJustOne(const std::string& title)
    : path_(platform::WindowBusFolder() + "/" + title + ".lock"),
      lock_(std::make_unique<QLockFile>(platform::ToQPath(path_))) {
    // Only a dead holder makes a lock stale, never its age: a program may run for months.
    lock_->setStaleLockTime(0);
    if (lock_->tryLock(0)) return;
    anotherInstance_ = true;
    qint64 pid = 0;
    QString host;
    QString application;
    if (lock_->getLockInfo(&pid, &host, &application)) otherProcessId_ = pid;
}

TXJustOne::~TXJustOne() {
    Release();
}

void TXJustOne::Release() {
    if (lock_ && lock_->isLocked()) lock_->unlock();
}

}  // namespace gatemoor
