/*
 * Finds a UPnP Internet gateway on a background thread, then opens, renews and closes UDP port
 * mappings through miniupnpc. Start launches DiscoverThread, which fills the Gateway URL set,
 * lan_address and the external address, then sets ready and wakes WaitReady callers over ready_cv.
 * When a gateway was found, the same thread stays alive and renews leases every half lease.
 * AddMapping and RemoveMapping send their requests under gateway_mutex and keep the mapped list
 * under mutex. Shutdown stops and joins the thread before deleting every recorded mapping, so no
 * renewal runs during the removals.
 */
#include "core/libraries/network/net_upnp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include "common/exit_hooks.h"
#include "common/log.h"

namespace Libraries::Net {

namespace {
constexpr const char* kLog = "Lib.Net";
// The gateway's answer when it takes only mappings without a lease.
constexpr int kOnlyPermanentLeases = 725;
} // namespace

// Holds miniupnpc's URL set and IGD data where only this file sees those types; the URL set is
// freed by DiscoverThread on its failure paths and by the destructor only when a gateway was kept.
struct UPnPClient::Gateway {
    UPNPUrls urls{};
    IGDdatas data{};
};

UPnPClient& UPnPClient::Instance() {
    // The function-local static runs the lambda once, even under concurrent first calls, so the
    // exit hook is registered exactly once.
    static UPnPClient* instance = [] {
        // Kept for the whole run; the host's normal exits end the process without
        // destructors, so the mappings are removed by an exit hook.
        auto* client = new UPnPClient();
        // The hook calls Instance() again; by then initialization has finished, so it returns the
        // same object.
        Common::AtHostExit([] { UPnPClient::Instance().Shutdown(); });
        return client;
    }();
    return *instance;
}

// Default options: 2000 ms of discovery and a 3600 s lease.
UPnPClient::UPnPClient() : UPnPClient(Options{}) {}

UPnPClient::UPnPClient(Options new_options)
    : options(std::move(new_options)), gateway(std::make_unique<Gateway>()) {}

// Shutdown joins the discovery thread before the URL set it uses is freed.
UPnPClient::~UPnPClient() {
    Shutdown();
    if (available) {
        FreeUPNPUrls(&gateway->urls);
    }
}

void UPnPClient::Start() {
    // This check runs without the lock; when it is off, no thread starts, ready is never set, and
    // WaitReady waits its whole time-out and returns false.
    if (!enabled) {
        LOG_INFO(kLog, "UPNP: skipped because Matching2 is disabled");
        return;
    }
    std::lock_guard lock(mutex);
    // The exchange makes a second Start a no-op, and shut_down keeps a thread from starting after
    // Shutdown has already joined.
    if (shut_down || started.exchange(true)) {
        return;
    }
    LOG_INFO(kLog, "UPNP: starting discovery thread");
    discover_thread = std::thread(&UPnPClient::DiscoverThread, this);
}

void UPnPClient::SetP2PFeaturesEnabled(bool value) {
    enabled = value;
}

bool UPnPClient::WaitReady(int timeout_ms) {
    std::unique_lock lock(mutex);
    // A negative time-out clamps to 0, which only tests ready; available is stored before ready,
    // so a timed-out wait can still return true.
    ready_cv.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                      [this] { return ready.load(); });
    return available;
}

std::string UPnPClient::GetExternalIpString() const {
    // external_ip_text is written before available becomes true, so a reader that sees true also
    // sees the text.
    return available ? std::string(external_ip_text) : std::string();
}

std::vector<u16> UPnPClient::MappedPorts() const {
    std::lock_guard lock(mutex);
    return mapped;
}

void UPnPClient::DiscoverThread() {
    int error = 0;
    // Arguments: listen delay, multicast interface or nullptr for the default, no minissdpd
    // socket, any local port, IPv4 only, and TTL 2.
    UPNPDev* devices = upnpDiscover(
        options.discovery_delay_ms,
        options.multicast_interface.empty() ? nullptr : options.multicast_interface.c_str(),
        nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (devices == nullptr) {
        LOG_INFO(kLog, "UPNP: no IGD found (error={})", error);
    } else {
#if MINIUPNPC_API_VERSION >= 18
        // With this API the call also fills a WAN address buffer, which nothing here reads.
        char wan_address[40] = {};
        const int selected =
            UPNP_GetValidIGD(devices, &gateway->urls, &gateway->data, lan_address,
                             sizeof(lan_address), wan_address, sizeof(wan_address));
#else
        const int selected = UPNP_GetValidIGD(devices, &gateway->urls, &gateway->data, lan_address,
                                              sizeof(lan_address));
#endif
        freeUPNPDevlist(devices);
        // Only a return of 1 is kept as the gateway; any other result gives up on port mapping.
        if (selected != 1) {
            // A gateway that is not connected, or a device that is no gateway, still
            // filled the URL set.
            FreeUPNPUrls(&gateway->urls);
            LOG_INFO(kLog, "UPNP: no valid IGD (ret={})", selected);
        } else {
            char external[40] = {};
            if (UPNP_GetExternalIPAddress(gateway->urls.controlURL, gateway->data.first.servicetype,
                                          external) != UPNPCOMMAND_SUCCESS) {
                LOG_WARNING(kLog, "UPNP: IGD found but failed to get external IP");
                FreeUPNPUrls(&gateway->urls);
            } else {
                in_addr parsed{};
                // Text that is not valid IPv4 leaves external_ip at 0, yet the gateway is still
                // marked available.
                external_ip = inet_pton(AF_INET, external, &parsed) == 1 ? parsed.s_addr : 0;
                // "%.15s" caps the copy at 15 characters plus the terminator for the 16-byte
                // field; dotted IPv4 text is at most 15 characters.
                std::snprintf(external_ip_text, sizeof(external_ip_text), "%.15s", external);
                available = true;
                LOG_INFO(kLog, "UPNP: IGD found - external IP={} lan={} (port mapping available)",
                         external_ip_text, lan_address);
            }
        }
    }
    {
        // Setting ready under the mutex keeps WaitReady from checking its predicate between this
        // store and notify_all and then missing the wake-up.
        std::lock_guard lock(mutex);
        ready = true;
    }
    ready_cv.notify_all();
    if (!available) {
        return;
    }
    // Mappings carry a lease; renew them at half of it while the host runs.
    const auto period = std::chrono::seconds(std::max<u32>(options.lease_seconds / 2, 1));
    std::unique_lock lock(mutex);
    while (!stopping) {
        // This returns true as soon as Shutdown sets stopping, so the join does not wait out a
        // full period.
        if (ready_cv.wait_for(lock, period, [this] { return stopping; })) {
            break;
        }
        // RenewLeases takes the mutex itself and blocks on the network, so the lock is released
        // while it runs.
        lock.unlock();
        RenewLeases();
        lock.lock();
    }
}

bool UPnPClient::Map(u16 port, bool permanent, int* error) {
    char text[8];
    // "65535" plus its terminator fits the 8-byte buffer; lease "0" asks for a mapping without
    // expiry.
    std::snprintf(text, sizeof(text), "%u", static_cast<unsigned>(port));
    const std::string lease = permanent ? "0" : std::to_string(options.lease_seconds);
    // Renewals from the discovery thread and mappings from callers share one URL set, so requests
    // are serialized here.
    std::lock_guard lock(gateway_mutex);
    *error = UPNP_AddPortMapping(gateway->urls.controlURL, gateway->data.first.servicetype, text,
                                 text, lan_address, "Quillon", "UDP", nullptr, lease.c_str());
    return *error == UPNPCOMMAND_SUCCESS;
}

void UPnPClient::AddMapping(u16 port) {
    // Until discovery has finished, available is false, so a mapping requested earlier is dropped,
    // not queued.
    if (!enabled || !available) {
        return;
    }
    bool permanent;
    {
        std::lock_guard lock(mutex);
        if (shut_down) {
            return;
        }
        permanent = permanent_only;
    }
    int error = 0;
    bool ok = Map(port, permanent, &error);
    // Exactly one retry. Example: the gateway refuses a 3600 s lease with 725; permanent_only is
    // set, the port is sent again with "0", and later calls ask for permanent mappings directly.
    if (!ok && error == kOnlyPermanentLeases && !permanent) {
        LOG_INFO(kLog, "UPNP: the gateway takes only permanent mappings; they are removed at exit");
        {
            std::lock_guard lock(mutex);
            permanent_only = true;
        }
        ok = Map(port, true, &error);
    }
    external_port = port;
    if (!ok) {
        LOG_WARNING(kLog, "UPNP: failed to map port {} ({})", port, strupnperror(error));
        return;
    }
    {
        std::lock_guard lock(mutex);
        // Duplicates are skipped so renewal and removal send one request per port.
        if (std::find(mapped.begin(), mapped.end(), port) == mapped.end()) {
            mapped.push_back(port);
        }
    }
    LOG_INFO(kLog, "UPNP: mapped UDP port {}", port);
}

void UPnPClient::RemoveMapping(u16 port) {
    if (!available) {
        return;
    }
    char text[8];
    std::snprintf(text, sizeof(text), "%u", static_cast<unsigned>(port));
    {
        std::lock_guard lock(gateway_mutex);
        UPNP_DeletePortMapping(gateway->urls.controlURL, gateway->data.first.servicetype, text,
                               "UDP", nullptr);
    }
    {
        std::lock_guard lock(mutex);
        mapped.erase(std::remove(mapped.begin(), mapped.end(), port), mapped.end());
    }
    LOG_INFO(kLog, "UPNP: removed UDP port mapping {}", port);
}

void UPnPClient::RenewLeases() {
    bool permanent;
    std::vector<u16> ports;
    {
        std::lock_guard lock(mutex);
        if (permanent_only) {
            return; // nothing expires
        }
        // This is reached only when permanent_only was false, so renewals always ask for the timed
        // lease.
        permanent = permanent_only;
        // The copy lets the map requests run without holding mutex.
        ports = mapped;
    }
    for (u16 port : ports) {
        int error = 0;
        if (!Map(port, permanent, &error)) {
            LOG_WARNING(kLog, "UPNP: failed to renew the mapping of port {} ({})", port,
                        strupnperror(error));
        }
    }
}

void UPnPClient::Shutdown() {
    std::thread thread;
    {
        std::lock_guard lock(mutex);
        if (shut_down) {
            return;
        }
        shut_down = true;
        stopping = true;
        // The thread is moved out under the lock and joined after it is released, because the
        // thread needs the mutex to see stopping and exit.
        thread = std::move(discover_thread);
    }
    ready_cv.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
    // MappedPorts returns a copy, so RemoveMapping can erase from mapped during the loop;
    // shut_down already blocks new AddMapping calls.
    for (u16 port : MappedPorts()) {
        RemoveMapping(port);
    }
}

} // namespace Libraries::Net
