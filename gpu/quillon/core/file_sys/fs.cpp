/*
 * Keeps a mutex-guarded vector of shared File entries indexed by id. The first three slots are
 * created empty and never filled, and each creation reuses the first empty slot after them.
 * Lookups hand out shared references, so deleting an id only drops the table's own reference.
 */
#include "core/file_sys/fs.h"

namespace Core::FileSys {

const char* FileTypeName(FileType type) {
    switch (type) {
    case FileType::Regular:
        return "Regular";
    case FileType::Directory:
        return "Directory";
    case FileType::Device:
        return "Device";
    case FileType::Socket:
        return "Socket";
    case FileType::Epoll:
        return "Epoll";
    case FileType::Resolver:
        return "Resolver";
    case FileType::Equeue:
        return "Equeue";
    }
    return "Unknown";
}

HandleTable::HandleTable() : entries(3) {}

HandleTable::~HandleTable() {
    // A heap vector that is never freed takes every remaining entry, so no File is destroyed along
    // with the table.
    static auto* const leaked = new std::vector<std::shared_ptr<File>>();
    for (auto& entry : entries) {
        if (entry) {
            leaked->push_back(std::move(entry));
        }
    }
}

int HandleTable::CreateHandle() {
    std::lock_guard guard(lock);
    auto file = std::make_shared<File>();
    // Linear scan from 3: with ids 3 and 5 in use and 4 freed, the next id is 4.
    for (std::size_t id = 3; id < entries.size(); ++id) {
        if (!entries[id]) {
            entries[id] = std::move(file);
            return static_cast<int>(id);
        }
    }
    entries.push_back(std::move(file));
    return static_cast<int>(entries.size() - 1);
}

void HandleTable::DeleteHandle(int id) {
    std::shared_ptr<File> dropped; // destroyed after the lock is released
    std::lock_guard guard(lock);
    if (id < 3 || static_cast<std::size_t>(id) >= entries.size()) {
        return;
    }
    dropped = std::move(entries[id]);
}

std::shared_ptr<File> HandleTable::FindHandle(int id) {
    std::lock_guard guard(lock);
    if (id < 0 || static_cast<std::size_t>(id) >= entries.size()) {
        return nullptr;
    }
    return entries[id];
}

} // namespace Core::FileSys
