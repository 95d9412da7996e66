#include "platform/SettingsStore.h"

#include <QHash>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ProgramFolder.h"
#include "platform/QtText.h"

namespace gatemoor::platform {
namespace {

std::mutex gFolderMutex;
std::optional<std::string> gFolder;
bool gEnvironmentRead = false;

std::optional<std::string> OverrideFolder() {
    std::lock_guard lock(gFolderMutex);
    if (!gEnvironmentRead) {
        gEnvironmentRead = true;
        const char* env = std::getenv("GATEMOOR_SETTINGS_DIR");
        if (!gFolder && env && *env) gFolder = std::string(env);
    }
    return gFolder;
}

std::unique_ptr<QSettings> OpenStore(const std::string& program) {
    if (auto folder = OverrideFolder())
        return std::make_unique<QSettings>(ToQString(*folder + "/" + program + ".conf"),
                                           QSettings::IniFormat);
    // Native format: an INI file under the user's config folder here, the user's
    // registry branch \Software\<program> on Windows.
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       ToQString(program));
}

std::mutex gOverrideMutex;
std::map<std::string, std::int32_t> gOverrides;

std::string OverrideKey(const std::string& section, const std::string& name) {
    std::string key = section + "/" + name;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return key;
}

std::optional<std::int32_t> FindOverride(const std::string& section, const std::string& name) {
    std::lock_guard lock(gOverrideMutex);
    if (gOverrides.empty()) return std::nullopt;
    auto found = gOverrides.find(OverrideKey(section, name));
    if (found == gOverrides.end()) return std::nullopt;
    return found->second;
}

void ForgetSnapshots();

// The store holds the link secret: the user's alone, whatever mode a file had or the
// writer's umask gave it.
bool Written(QSettings& store) {
    store.sync();
    ForgetSnapshots();
    (void)NarrowToOwner(FromQPath(store.fileName()));
    return store.status() == QSettings::NoError;
}

QString KeyOf(const std::string& section, const std::string& name) {
    if (section.empty()) return ToQString(name);
    return ToQString(section + "/" + name);
}

// --- The read snapshot -------------------------------------------------------------
//
// Every read used to open the store: Qt looks at the user's file and the system-wide
// one (an access and two stats each) and compares them with its own cache. A screened
// message reads about five values, the window and the proxy more. Reads now come from
// one snapshot of the store's values, each already typed, made anew when a file of the
// store changes (a stat of each file tells) or when this process writes it. Inside a
// SettingsSnapshotScope (one screened message) the snapshot is checked once, at the
// first read, and kept for the rest of the scope.

// What a stat says of one file of the store; equal stamps: the file did not change. (A
// file rewritten in place to the same size within one tick of the file times' clock
// keeps its stamp; Qt's own reading, which compares size and time, misses such a change
// as well.)
struct FileStamp {
    std::string path;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileStamp& other) const {
        return path == other.path && exists == other.exists && device == other.device &&
               inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

FileStamp StampOf(const std::string& path) {
    FileStamp stamp;
    stamp.path = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return stamp;
    stamp.exists = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = st.st_mtim;
    stamp.changed = st.st_ctim;
    return stamp;
}

// A key as the store lists it: no slash at either end, none doubled.
QString NormalizedKey(const QString& key) {
    // The keys the program asks for are already so: taken as they are, not rebuilt a
    // character at a time for every read.
    if (!key.startsWith(u'/') && !key.endsWith(u'/') && !key.contains(QStringView(u"//"))) return key;
    QString normalized;
    normalized.reserve(key.size());
    for (QChar c : key)
        if (c != u'/' || (!normalized.isEmpty() && !normalized.endsWith(u'/'))) normalized += c;
    if (normalized.endsWith(u'/')) normalized.chop(1);
    return normalized;
}

struct StoredValue {
    std::optional<std::int32_t> integer;  // text that is a 32-bit decimal integer
    std::optional<std::string> text;      // values the store holds as text
};

struct Snapshot {
    std::uint64_t generation = 0;   // one number for each snapshot read, never reused
    std::vector<FileStamp> stamps;  // the store's files, as they were when it was read
    bool readable = false;
    QHash<QString, StoredValue> values;  // by "section/name", as the store lists them

    const StoredValue* Find(const QString& key) const {
        if (!readable) return nullptr;
        auto found = values.constFind(NormalizedKey(key));
        return found == values.constEnd() ? nullptr : &found.value();
    }
};

// The files one program's store is read from: its own file, then the system-wide one
// for keys it does not hold (the native format's fallback). Qt fixes these paths at
// its first use, so they are asked for once per program.
std::vector<std::string> StoreFiles(const std::string& program) {
    if (auto folder = OverrideFolder()) return {*folder + "/" + program + ".conf"};
    static std::mutex mutex;
    static std::map<std::string, std::vector<std::string>> known;
    std::lock_guard lock(mutex);
    auto& files = known[program];
    if (files.empty()) {
        files.push_back(FromQString(
            QSettings(QSettings::NativeFormat, QSettings::UserScope, ToQString(program))
                .fileName()));
        files.push_back(FromQString(
            QSettings(QSettings::NativeFormat, QSettings::SystemScope, ToQString(program))
                .fileName()));
    }
    return files;
}

StoredValue TypedValue(const QVariant& value) {
    StoredValue typed;
    if (value.typeId() == QMetaType::QString) typed.text = FromQString(value.toString());
    if (value.typeId() == QMetaType::QString || value.typeId() == QMetaType::Int ||
        value.typeId() == QMetaType::LongLong) {
        bool ok = false;
        int result = value.toString().trimmed().toInt(&ok, 10);
        if (ok) typed.integer = static_cast<std::int32_t>(result);
    }
    return typed;
}

std::shared_ptr<const Snapshot> ReadSnapshot(const std::string& program,
                                             std::vector<FileStamp> stamps) {
    static std::atomic<std::uint64_t> lastGeneration{0};
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->generation = ++lastGeneration;
    snapshot->stamps = std::move(stamps);
    auto store = OpenStore(program);
    snapshot->readable = store->status() == QSettings::NoError;
    if (snapshot->readable)
        for (const QString& key : store->allKeys())
            snapshot->values.insert(key, TypedValue(store->value(key)));
    return snapshot;
}

std::mutex gSnapshotMutex;
std::map<std::string, std::shared_ptr<const Snapshot>> gSnapshots;  // by the store's file

// Snapshots kept by the scopes open on this thread, by program.
thread_local int tScopeDepth = 0;
thread_local std::map<std::string, std::shared_ptr<const Snapshot>> tScopeSnapshots;

std::shared_ptr<const Snapshot> CurrentSnapshot(const std::string& program) {
    if (tScopeDepth > 0) {
        auto kept = tScopeSnapshots.find(program);
        if (kept != tScopeSnapshots.end()) return kept->second;
    }
    std::vector<std::string> files = StoreFiles(program);
    std::vector<FileStamp> stamps;
    stamps.reserve(files.size());
    for (const std::string& file : files) stamps.push_back(StampOf(file));
    std::shared_ptr<const Snapshot> snapshot;
    {
        std::lock_guard lock(gSnapshotMutex);
        auto& cached = gSnapshots[files.front()];
        if (!cached || cached->stamps != stamps)
            cached = ReadSnapshot(program, std::move(stamps));
        snapshot = cached;
    }
    if (tScopeDepth > 0) tScopeSnapshots[program] = snapshot;
    return snapshot;
}

// A write of this process: the next read reads the store anew, on every thread; a scope
// of another thread keeps what it has, the writing thread's own scope sees the write.
void ForgetSnapshots() {
    tScopeSnapshots.clear();
    std::lock_guard lock(gSnapshotMutex);
    gSnapshots.clear();
}

}  // namespace

SettingsSnapshotScope::SettingsSnapshotScope() { ++tScopeDepth; }

SettingsSnapshotScope::~SettingsSnapshotScope() {
    if (--tScopeDepth == 0) tScopeSnapshots.clear();
}

std::optional<std::int32_t> ReadStoredInteger(const std::string& program,
                                              const std::string& section, const std::string& name) {
    if (auto value = FindOverride(section, name)) return value;
    const StoredValue* value = CurrentSnapshot(program)->Find(KeyOf(section, name));
    if (value == nullptr) return std::nullopt;
    return value->integer;
}

std::uint64_t StoredValuesGeneration(const std::string& program) {
    return CurrentSnapshot(program)->generation;
}

void SetIntegerOverride(const std::string& section, const std::string& name, std::int32_t value) {
    std::lock_guard lock(gOverrideMutex);
    gOverrides[OverrideKey(section, name)] = value;
}

void ClearIntegerOverrides() {
    std::lock_guard lock(gOverrideMutex);
    gOverrides.clear();
}

bool WriteStoredInteger(const std::string& program, const std::string& section,
                        const std::string& name, std::int32_t value) {
    auto store = OpenStore(program);
    store->setValue(KeyOf(section, name), static_cast<int>(value));
    return Written(*store);
}

std::optional<std::string> ReadStoredText(const std::string& program, const std::string& section,
                                          const std::string& name) {
    const StoredValue* value = CurrentSnapshot(program)->Find(KeyOf(section, name));
    if (value == nullptr) return std::nullopt;
    return value->text;
}

bool WriteStoredText(const std::string& program, const std::string& section,
                     const std::string& name, const std::string& value) {
    auto store = OpenStore(program);
    store->setValue(KeyOf(section, name), ToQString(value));
    return Written(*store);
}

void RemoveStoredValue(const std::string& program, const std::string& section,
                       const std::string& name) {
    auto store = OpenStore(program);
    store->remove(name.empty() ? ToQString(section) : KeyOf(section, name));
    (void)Written(*store);
}

void SetSettingsFolder(const std::string& folder) {
    std::lock_guard lock(gFolderMutex);
    gEnvironmentRead = true;
    if (folder.empty())
        gFolder.reset();
    else
        gFolder = folder;
}

std::string SettingsFilePath(const std::string& program) {
    return FromQString(OpenStore(program)->fileName());
}

}  // namespace gatemoor::platform
