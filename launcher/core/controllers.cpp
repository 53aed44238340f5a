/*
 * Reads the kernel's input-device list and turns each device block that has a joystick handler
 * into a Controller with a display name and a "VID … PID …" detail. ScanControllers walks the text
 * line by line, collecting the current block's vendor, product, name and handlers, and closes the
 * block at each blank line and at the end. HexField and HasJoystickHandler read the fields, and
 * ControllerName joins the product text with VendorLabel's guess. The list's scannedAt throttles
 * rescans.
 */
#include "launcher/core/controllers.h"

#include <set>

namespace kv8l {

namespace {

// The hexadecimal value after "key=" in an "I:" line, or 0.
std::uint16_t HexField(const std::string& line, const char* key) {
    // strtoll in base 16 stops at the first character that is not hex, so "Vendor=054c
    // Product=0ce6" gives 0x054C for "Vendor="; the result is cut to 16 bits.
    const std::size_t at = line.find(key);
    if (at == std::string::npos)
        return 0;
    return static_cast<std::uint16_t>(
        CStrtoll(line.c_str() + at + std::string(key).size(), nullptr, 16));
}

bool HasJoystickHandler(const std::string& handlers) {
    std::size_t at = 0;
    // A match counts only when "js" starts a word (at the start, after a space or after '=') and a
    // digit follows: "kbd event3 js0" passes, "xjs0" or a bare "js" does not.
    while ((at = handlers.find("js", at)) != std::string::npos) {
        const bool start = at == 0 || handlers[at - 1] == ' ' || handlers[at - 1] == '=';
        const bool digit =
            at + 2 < handlers.size() && handlers[at + 2] >= '0' && handlers[at + 2] <= '9';
        if (start && digit)
            return true;
        at += 2;
    }
    return false;
}

} // namespace

std::string VendorLabel(std::uint16_t vendor, std::uint16_t product) {
    switch (vendor) {
    case 0x045E:
        return "Xbox controller";
    case 0x054C:
        return product == 0x0CE6 || product == 0x0DF2 ? "PlayStation 5 controller"
                                                      : "PlayStation 4 controller";
    case 0x057E:
        return "Nintendo controller";
    case 0x28DE:
        return "Steam Input controller";
    default:
        return {};
    }
}

std::string ControllerName(std::uint16_t vendor, std::uint16_t product,
                           const std::string& productText) {
    const std::string label = VendorLabel(vendor, product);
    const std::string text = Trim(productText);
    if (text.empty()) {
        return label.empty() ? "Game controller" : label;
    }
    // The label's first four letters are looked for case-insensitively, so "Wireless Controller"
    // from 054C/0CE6 becomes "Wireless Controller  (PlayStation 5 controller)", while a text
    // already naming the vendor is kept as it is.
    if (!label.empty() && Lower(text).find(Lower(label.substr(0, 4))) == std::string::npos) {
        return text + "  (" + label + ")";
    }
    return text;
}

void ScanControllers(ControllerList& controllers, bool force, double now, const fs::path& devices) {
    if (!force && now - controllers.scannedAt < 3.0) {
        return;
    }
    controllers.scannedAt = now;
    controllers.list.clear();
    std::string text;
    if (!ReadText(devices, text)) {
        return;
    }
    std::set<std::string> seen;
    std::uint16_t vendor = 0, product = 0;
    std::string name, handlers;
    auto finish = [&] {
        if (HasJoystickHandler(handlers)) {
            Controller c;
            c.name = ControllerName(vendor, product, name);
            c.detail = CFormat("VID %04X  PID %04X", vendor, product);
            // Several interfaces of one controller give the same name and detail, so a later
            // insert fails and the device is listed once.
            if (seen.insert(c.name + c.detail).second) {
                controllers.list.push_back(std::move(c));
            }
        }
        vendor = product = 0;
        name.clear();
        handlers.clear();
    };
    std::size_t at = 0;
    // The break below ends the loop after the last line; a text ending in a newline yields one
    // empty line that closes the last block.
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (Trim(line).empty()) {
            finish();
        } else if (line.rfind("I:", 0) == 0) {
            vendor = HexField(line, "Vendor=");
            product = HexField(line, "Product=");
        } else if (line.rfind("N: Name=", 0) == 0) {
            name = line.substr(8);
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
                name = name.substr(1, name.size() - 2);
            }
        } else if (line.rfind("H: Handlers=", 0) == 0) {
            handlers = line.substr(12);
        }
        if (end == text.size())
            break;
    }
    // Closes a final block that no blank line followed; after a block that was already closed, the
    // handlers are empty and nothing is added.
    finish();
}

} // namespace kv8l
