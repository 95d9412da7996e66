// The tables that the redirection decision, the POP3 proxy and the client sockets share:
// the address mapping table (which real server a redirected connection was meant for),
// the two process-id lists, and the list of this program's own outgoing POP3 addresses.
// Each guards itself with a named lock, so any thread may use it. They exist between
// LspTablesModuleStart and LspTablesModuleEnd.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Time.h"
#include "foundation/VornCriticalSections.h"
#include "util/VornUtilNet.h"

namespace gatemoor {

// The 16-byte IPv4 socket address that the redirection library shares: family (2),
// port and address in network byte order, eight zero bytes.
using TSockAddrIn = sockaddr_in;
static_assert(sizeof(TSockAddrIn) == 16);

// An IPv4 socket address; `port` in host byte order.
[[nodiscard]] TSockAddrIn MakeSockAddr(IpAddress address, std::uint16_t port);
// The dotted text of the address alone (no port).
[[nodiscard]] std::string SockAddrText(const TSockAddrIn& address);
// The address in network byte order.
[[nodiscard]] IpAddress SockAddrIp(const TSockAddrIn& address);

// How long a mapping waits to be claimed by the proxy before an Add purges it.
inline constexpr double kIPMappingLifetimeMinutes = 1;

// One redirected connection.
struct TIPMappingRec {
    TSockAddrIn Local{};  // where the mail program was sent: 127.66.x.y, the proxy's port
    TSockAddrIn Orig{};   // where the mail program asked to go
    std::uint32_t PID = 0;
    TDateTime Expires = 0;  // set by Add
};

// The address mapping table: entries in order of creation, lock "IPMapping_CS". Steps
// are written to the transcript under the service "TIPMapping".
class TIPMapping {
public:
    TIPMapping();
    ~TIPMapping();
    TIPMapping(const TIPMapping&) = delete;
    TIPMapping& operator=(const TIPMapping&) = delete;

    // Purges the entries whose time has passed, then appends a copy of `entry` that
    // expires kIPMappingLifetimeMinutes from now.
    void Add(const TIPMappingRec& entry);
    // The first entry whose Local IPv4 address (the port is not compared) equals that of
    // `address`; it stays in the table, owned by it. Null when none matches. Another
    // thread's Add or Remove may free the entry: hold Lock() across the lookup and the use
    // when other threads use the table, or use Claim.
    TIPMappingRec* GetIPMappingRecByLocalAddress(const TSockAddrIn& address);
    // Takes the entry out of the table and hands it to the caller (null when it is not
    // in the table).
    std::unique_ptr<TIPMappingRec> Remove(const TIPMappingRec* entry);
    // GetIPMappingRecByLocalAddress and Remove under one hold of the lock: the way a
    // connection claims its entry.
    std::optional<TIPMappingRec> Claim(const TSockAddrIn& address);
    // Null for an index outside the table.
    TIPMappingRec* Get(int index);
    int Count();

    TMutexCriticalSection& Lock() { return lock_; }

private:
    TMutexCriticalSection lock_{"IPMapping_CS"};
    std::vector<std::unique_ptr<TIPMappingRec>> entries_;
};

// When a process started, in any unit that never repeats for one process id (clock
// ticks since the machine started); 0 when no process has that id.
using TProcessStart = std::function<std::uint64_t(std::uint32_t pid)>;
// The system's answer (/proc/PID/stat).
[[nodiscard]] std::uint64_t SystemProcessStart(std::uint32_t pid);

// A set of processes in the order added, lock "ProcessIdList_CS". A process is known by
// its id and its start time: once it has ended it leaves the list, and an id that the
// system hands to a new process is not taken for the old one.
class TProcessIdList {
public:
    explicit TProcessIdList(TProcessStart started = SystemProcessStart);
    ~TProcessIdList();
    TProcessIdList(const TProcessIdList&) = delete;
    TProcessIdList& operator=(const TProcessIdList&) = delete;

    // Appends the process unless it is present already or no longer runs.
    void Add(std::uint32_t pid);
    // The same with the process's start time read already (0: it no longer runs).
    void Add(std::uint32_t pid, std::uint64_t started);
    // Whether the process that now has this id is in the list.
    [[nodiscard]] bool Find(std::uint32_t pid);
    // The ids of the processes in the list that still run.
    [[nodiscard]] std::vector<std::uint32_t> Items();

private:
    struct Entry {
        std::uint32_t pid;
        std::uint64_t started;
    };
    // Drops the entries of processes that have ended; the lock is held.
    void DropEnded();

    // Entries the list may hold before Add first drops those of ended processes; after
    // that, twice what remained.
    static constexpr std::size_t kFirstPrune = 32;

    TProcessStart started_;
    std::size_t pruneAt_ = kFirstPrune;
    TMutexCriticalSection lock_{"ProcessIdList_CS"};
    std::vector<Entry> entries_;
};

// The process-wide tables; null before LspTablesModuleStart and after LspTablesModuleEnd.
[[nodiscard]] TIPMapping* IPMappingTable();
[[nodiscard]] TProcessIdList* IgnoredProcessIds();
[[nodiscard]] TProcessIdList* InterceptedProcessIds();

// The list of addresses that this program's own client sockets are connecting to on
// port 110 at this moment (duplicates allowed), lock "OutgoingPOPConnection_CS". Outside
// the module's life each call only writes its complaint to the transcript (and Check
// answers false).
void GlobalSetOutgoingPOPConnection(IpAddress address);
[[nodiscard]] bool GlobalCheckOutgoingPOPConnection(IpAddress address);
// Removes one equal entry.
void GlobalClearOutgoingPOPConnection(IpAddress address);

// Creates the tables (part of the redirection control's module start). Calling it again
// while they exist changes nothing.
void LspTablesModuleStart();
// Frees every table and its entries (part of the redirection control's module end). Any
// thread still using the tables must have ended.
void LspTablesModuleEnd();

}  // namespace gatemoor
