#pragma once

// The process-wide id table of the network library: guest sockets, guest epolls and
// resolvers share one id space. Ids 0, 1 and 2 are never handed out; a new entry takes
// the lowest free id from 3 upward.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/types.h"

namespace Libraries::Net {
class Socket;
class Epoll;
class Resolver;
} // namespace Libraries::Net

namespace Core::FileSys {

enum class FileType : u32 {
    Regular = 0,
    Directory = 1,
    Device = 2,
    Socket = 3,
    Epoll = 4,
    Resolver = 5,
    Equeue = 6,
};

/// The name of a kind as printed in log lines ("Socket", "Epoll", ...); "Unknown" outside.
const char* FileTypeName(FileType type);

/// One entry of the table. Callers hold it through a shared reference, so an entry
/// deleted by another thread stays intact until the caller lets go of it.
struct File {
    std::atomic<bool> is_opened{false};
    std::atomic<FileType> type{FileType::Regular};
    std::string name;
    std::shared_ptr<Libraries::Net::Socket> socket;
    std::shared_ptr<Libraries::Net::Epoll> epoll;
    std::shared_ptr<Libraries::Net::Resolver> resolver;
};

class HandleTable {
public:
    HandleTable();
    /// Entries still open at exit are neither closed nor destroyed: their objects may
    /// refer to services that are already gone.
    ~HandleTable();

    /// A new, zeroed entry in the lowest free slot from 3 upward (a new slot at the end
    /// when none is free); returns its id.
    int CreateHandle();
    /// Empties the slot of an id from 3 to the last slot; any other id does nothing.
    void DeleteHandle(int id);
    /// The entry of an id; null for a negative id, an id past the end or an empty slot.
    std::shared_ptr<File> FindHandle(int id);

    /// Creates an entry, marks it opened with the given kind and name, and lets the
    /// callback store its object; returns the id.
    template <typename Fill>
    int CreateOpened(FileType type, std::string name, Fill&& fill) {
        const int id = CreateHandle();
        std::shared_ptr<File> file = FindHandle(id);
        fill(*file);
        file->name = std::move(name);
        file->type.exchange(type);
        file->is_opened.exchange(true);
        return id;
    }

private:
    std::mutex lock;
    std::vector<std::shared_ptr<File>> entries;
};

} // namespace Core::FileSys
