#pragma once

// UPnP port mapping: looks for an Internet gateway device on the local network, learns
// the external IPv4 address, and opens UDP port mappings through it. One object per
// process (Instance); mappings carry a lease that is renewed while the host runs, and
// every mapping made is removed again at the host's exit (Shutdown).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/types.h"

namespace Libraries::Net {

class UPnPClient {
public:
    struct Options {
        /// How long discovery listens for gateways.
        int discovery_delay_ms = 2000;
        /// Multicast interface of the discovery (null: the default one).
        std::string multicast_interface;
        /// Lease of every mapping, in seconds; mappings are renewed at half of it. A
        /// gateway that only takes permanent mappings gets one (removed at exit).
        u32 lease_seconds = 3600;
    };

    /// The process-wide object; its mappings are removed at the host's exit.
    static UPnPClient& Instance();

    UPnPClient();
    explicit UPnPClient(Options options);
    ~UPnPClient();
    UPnPClient(const UPnPClient&) = delete;
    UPnPClient& operator=(const UPnPClient&) = delete;

    /// Starts discovery once (not while the P2P features are switched off).
    void Start();
    void SetP2PFeaturesEnabled(bool enabled);
    /// Waits until discovery has finished or the time-out passed; whether a gateway is
    /// available.
    bool WaitReady(int timeout_ms);

    bool IsAvailable() const {
        return available.load();
    }
    bool IsReady() const {
        return ready.load();
    }
    /// Network byte order; 0 when unknown.
    u32 GetExternalIp() const {
        return external_ip.load();
    }
    u16 GetExternalPort() const {
        return external_port.load();
    }
    std::string GetExternalIpString() const;

    /// Maps external UDP port `port` to the same port here (only with a gateway and the
    /// P2P features on); the port is recorded whatever the gateway answers.
    void AddMapping(u16 port);
    /// Removes the mapping of the port (only with a gateway).
    void RemoveMapping(u16 port);
    /// Ends lease renewal and removes every mapping still held. Idempotent.
    void Shutdown();

    /// Ports mapped now (for the lease renewal and the removal at exit).
    std::vector<u16> MappedPorts() const;

private:
    struct Gateway;

    void DiscoverThread();
    void RenewLeases();
    bool Map(u16 port, bool permanent, int* error);

    Options options;
    std::atomic<bool> started{false};
    std::atomic<bool> enabled{true};
    std::atomic<bool> ready{false};
    std::atomic<bool> available{false};
    std::atomic<u32> external_ip{0};
    std::atomic<u16> external_port{0};
    char external_ip_text[16] = {};
    char lan_address[64] = {};
    std::unique_ptr<Gateway> gateway;

    mutable std::mutex mutex; // ready, stopping, mapped ports, permanent flag
    std::condition_variable ready_cv;
    bool stopping = false;
    bool shut_down = false;
    bool permanent_only = false;
    std::vector<u16> mapped;
    std::mutex gateway_mutex; // one request to the gateway at a time
    std::thread discover_thread;
};

} // namespace Libraries::Net
