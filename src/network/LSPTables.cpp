#include "network/LSPTables.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

#include "foundation/Transcript.h"
#include "redirect/LspShared.h"

namespace gatemoor {
namespace {

constexpr std::string_view kService = "LSP";
constexpr std::string_view kMappingService = "TIPMapping";
constexpr std::string_view kProcessIdService = "TProcessIdList";

// A caught exception is reported as "EXCEPION <operation> <message>" and passed on.
template <class Work>
auto Reported(std::string_view service, std::string_view operation, Work&& work) {
    try {
        return work();
    } catch (const std::exception& error) {
        (void)Transcript(service, "EXCEPION " + std::string(operation) + " " + error.what(), 10,
                         true);
        throw;
    }
}

void ReportDestroyFailure(std::string_view service, const std::exception& error) {
    (void)Transcript(service, std::string("EXCEPION Destroy; ") + error.what(), 10, true);
}

// Compares the IPv4 addresses of two socket addresses, ports aside.
bool EquivalentSockAddrIns(const TSockAddrIn& searched, const TSockAddrIn& entry) {
    if (searched.sin_addr.s_addr == entry.sin_addr.s_addr) {
        (void)Transcript(kMappingService, "Positive IP Match for " + SockAddrText(searched), 5,
                         false);
        return true;
    }
    (void)Transcript(kMappingService,
                     "Bad IP Match" + SockAddrText(searched) + " to " + SockAddrText(entry), 5,
                     false);
    return false;
}

struct OutgoingList {
    TMutexCriticalSection lock{"OutgoingPOPConnection_CS"};
    std::vector<IpAddress> addresses;
};

std::atomic<TIPMapping*> gMapping{nullptr};
std::atomic<TProcessIdList*> gIgnored{nullptr};
std::atomic<TProcessIdList*> gIntercepted{nullptr};
std::atomic<OutgoingList*> gOutgoing{nullptr};

}  // namespace

TSockAddrIn MakeSockAddr(IpAddress address, std::uint16_t port) {
    TSockAddrIn result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = address;
    return result;
}

std::string SockAddrText(const TSockAddrIn& address) {
    return AddressToText(address.sin_addr.s_addr);
}

IpAddress SockAddrIp(const TSockAddrIn& address) {
    return address.sin_addr.s_addr;
}

// --- TIPMapping -----------------------------------------------------------------------

TIPMapping::TIPMapping() try {
} catch (const std::exception& error) {
    (void)Transcript(kMappingService, std::string("EXCEPION Create; ") + error.what(), 10, true);
}

TIPMapping::~TIPMapping() {
    try {
        CriticalSectionGuard guard(lock_);
        entries_.clear();
    } catch (const std::exception& error) {
        ReportDestroyFailure(kMappingService, error);
    }
}

void TIPMapping::Add(const TIPMappingRec& entry) {
    Reported(kMappingService, "Add", [&] {
        CriticalSectionGuard guard(lock_);
        (void)Transcript(kMappingService,
                         "Adding mapping orig =" + SockAddrText(entry.Orig) + " Local =" +
                             SockAddrText(entry.Local) + "Count=" + std::to_string(entries_.size()),
                         5, false);
        const TDateTime now = Now();
        for (std::size_t i = entries_.size(); i-- > 0;) {
            const TIPMappingRec& old = *entries_[i];
            if (old.Expires >= now) continue;
            (void)Transcript(
                kMappingService,
                "Mapping expired without being connected on orig =" + SockAddrText(old.Orig) +
                    " Local =" + SockAddrText(old.Local) + " PID = " + std::to_string(old.PID),
                1, true);
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        }
        auto copy = std::make_unique<TIPMappingRec>(entry);
        copy->Expires = now + MinutesToDays(kIPMappingLifetimeMinutes);
        entries_.push_back(std::move(copy));
        (void)Transcript(kMappingService, "End Added mapping", 5, false);
    });
}

TIPMappingRec* TIPMapping::GetIPMappingRecByLocalAddress(const TSockAddrIn& address) {
    return Reported(kMappingService, "GetIPMappingRecByLocalAddress", [&]() -> TIPMappingRec* {
        CriticalSectionGuard guard(lock_);
        (void)Transcript(kMappingService,
                         "Searching for Local addr " + SockAddrText(address) +
                             "Count=" + std::to_string(entries_.size()),
                         5, false);
        for (const auto& entry : entries_) {
            if (!EquivalentSockAddrIns(address, entry->Local)) continue;
            (void)Transcript(kMappingService, "Found mapped remote IP " + SockAddrText(entry->Orig),
                             5, false);
            return entry.get();
        }
        // The second byte 66 marks the loopback addresses that the redirection hands out.
        const auto* bytes = reinterpret_cast<const unsigned char*>(&address.sin_addr.s_addr);
        if (bytes[1] == 66)
            (void)Transcript(kMappingService, "Failed to find match for 66 marked IP", 10, true);
        return nullptr;
    });
}

std::unique_ptr<TIPMappingRec> TIPMapping::Remove(const TIPMappingRec* entry) {
    return Reported(kMappingService, "Remove", [&] {
        CriticalSectionGuard guard(lock_);
        const std::size_t before = entries_.size();
        (void)Transcript(kMappingService, "Remove, curr count = " + std::to_string(before), 1,
                         false);
        std::unique_ptr<TIPMappingRec> removed;
        auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [entry](const auto& item) { return item.get() == entry; });
        if (found != entries_.end()) {
            removed = std::move(*found);
            entries_.erase(found);
        }
        if (entries_.size() + 1 != before)
            (void)Transcript(kMappingService,
                             "Failed to remove item. Orig count = " + std::to_string(before) +
                                 " curr count = " + std::to_string(entries_.size()),
                             5, true);
        return removed;
    });
}

std::optional<TIPMappingRec> TIPMapping::Claim(const TSockAddrIn& address) {
    CriticalSectionGuard guard(lock_);
    TIPMappingRec* entry = GetIPMappingRecByLocalAddress(address);
    if (entry == nullptr) return std::nullopt;
    std::unique_ptr<TIPMappingRec> removed = Remove(entry);
    return *removed;
}

TIPMappingRec* TIPMapping::Get(int index) {
    CriticalSectionGuard guard(lock_);
    if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) return nullptr;
    return entries_[static_cast<std::size_t>(index)].get();
}

int TIPMapping::Count() {
    CriticalSectionGuard guard(lock_);
    return static_cast<int>(entries_.size());
}

// --- TProcessIdList -------------------------------------------------------------------

std::uint64_t SystemProcessStart(std::uint32_t pid) {
    return redirect::ProcessStartTicks(pid);
}

TProcessIdList::TProcessIdList(TProcessStart started) try : started_(std::move(started)) {
} catch (const std::exception& error) {
    (void)Transcript(kProcessIdService, std::string("EXCEPION Create; ") + error.what(), 10, true);
}

TProcessIdList::~TProcessIdList() {
    try {
        CriticalSectionGuard guard(lock_);
        entries_.clear();
    } catch (const std::exception& error) {
        ReportDestroyFailure(kProcessIdService, error);
    }
}

void TProcessIdList::DropEnded() {
    std::erase_if(entries_, [this](const Entry& entry) { return started_(entry.pid) != entry.started; });
    pruneAt_ = std::max(kFirstPrune, entries_.size() * 2);
}

void TProcessIdList::Add(std::uint32_t pid) {
    Add(pid, started_(pid));
}

void TProcessIdList::Add(std::uint32_t pid, std::uint64_t started) {
    Reported(kProcessIdService, "Add", [&] {
        CriticalSectionGuard guard(lock_);
        (void)Transcript(kProcessIdService, "TProcessIdList.Add(" + std::to_string(pid), 5, false);
        if (started == 0) return;
        const auto same = std::find_if(entries_.begin(), entries_.end(),
                                       [pid](const Entry& entry) { return entry.pid == pid; });
        if (same != entries_.end()) {
            if (same->started == started) return;
            entries_.erase(same);  // an ended process whose id came back: the new one goes last
        }
        // The ended processes of the others are dropped now and then, not at every
        // connection: each look costs a read of /proc.
        if (entries_.size() >= pruneAt_) DropEnded();
        entries_.push_back({pid, started});
    });
}

bool TProcessIdList::Find(std::uint32_t pid) {
    return Reported(kProcessIdService, "Find", [&] {
        CriticalSectionGuard guard(lock_);
        const auto same = std::find_if(entries_.begin(), entries_.end(),
                                       [pid](const Entry& entry) { return entry.pid == pid; });
        if (same == entries_.end()) return false;
        if (started_(pid) == same->started) return true;
        entries_.erase(same);  // it ended; whoever has the id now is somebody else
        return false;
    });
}

std::vector<std::uint32_t> TProcessIdList::Items() {
    CriticalSectionGuard guard(lock_);
    DropEnded();
    std::vector<std::uint32_t> ids;
    for (const Entry& entry : entries_)
        ids.push_back(entry.pid);
    return ids;
}

// --- process-wide tables --------------------------------------------------------------

TIPMapping* IPMappingTable() {
    return gMapping.load();
}

TProcessIdList* IgnoredProcessIds() {
    return gIgnored.load();
}

TProcessIdList* InterceptedProcessIds() {
    return gIntercepted.load();
}

void GlobalSetOutgoingPOPConnection(IpAddress address) {
    OutgoingList* list = gOutgoing.load();
    if (list == nullptr) {
        (void)Transcript(kService, "GlobalSetOutgoingPOPConnection CS = nil", 10, true);
        return;
    }
    Reported(kService, "GlobalSetOutgoingPOPConnection", [&] {
        CriticalSectionGuard guard(list->lock);
        (void)Transcript(kService, "GlobalSetOutgoingPOPConnection(" + AddressToText(address) + ")",
                         5, false);
        list->addresses.push_back(address);
        (void)Transcript(kService, "GlobalSetOutgoingPOPConnection exit", 5, false);
    });
}

bool GlobalCheckOutgoingPOPConnection(IpAddress address) {
    OutgoingList* list = gOutgoing.load();
    if (list == nullptr) {
        (void)Transcript(kService, "GlobalCheckOutgoingPOPConnection CS = nil", 10, true);
        return false;
    }
    return Reported(kService, "GlobalCheckOutgoingPOPConnection", [&] {
        CriticalSectionGuard guard(list->lock);
        const bool found = std::find(list->addresses.begin(), list->addresses.end(), address) !=
                           list->addresses.end();
        (void)Transcript(kService,
                         "GlobalCheckOutgoingPOPConnection(" + AddressToText(address) +
                             ") Result = " + (found ? "True" : "False"),
                         5, false);
        return found;
    });
}

void GlobalClearOutgoingPOPConnection(IpAddress address) {
    OutgoingList* list = gOutgoing.load();
    if (list == nullptr) {
        (void)Transcript(kService, "GlobalClearOutgoingPOPConnection called with nul list", 10,
                         true);
        return;
    }
    Reported(kService, "GlobalClearOutgoingPOPConnection", [&] {
        CriticalSectionGuard guard(list->lock);
        auto found = std::find(list->addresses.begin(), list->addresses.end(), address);
        if (found == list->addresses.end()) {
            (void)Transcript(
                kService,
                "GlobalClearOutgoingPOPConnection(" + AddressToText(address) + ") not found", 10,
                true);
            return;
        }
        list->addresses.erase(found);
    });
}

void LspTablesModuleStart() {
    if (gMapping.load() == nullptr) gMapping = new TIPMapping();
    if (gIgnored.load() == nullptr) gIgnored = new TProcessIdList();
    if (gIntercepted.load() == nullptr) gIntercepted = new TProcessIdList();
    if (gOutgoing.load() == nullptr) gOutgoing = new OutgoingList();
}

void LspTablesModuleEnd() {
    delete gMapping.exchange(nullptr);
    delete gIgnored.exchange(nullptr);
    delete gIntercepted.exchange(nullptr);
    if (OutgoingList* list = gOutgoing.exchange(nullptr)) {
        if (!list->addresses.empty())
            (void)Transcript(kService, "Freeing non-empty GlobalOutgoingPOPConnectionIPList", 10,
                             true);
        delete list;
    }
}

}  // namespace gatemoor
