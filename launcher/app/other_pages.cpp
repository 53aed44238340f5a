// The pages and dialogs that are still to come: each page shows its title so
// that the side bar, the screenshots and the page switch work end to end.
#include "launcher/app/pages.h"
#include "launcher/app/ui_frame.h"
#include "launcher/app/ui_look.h"

namespace kv8ui {

namespace {

void Placeholder(const char* title) {
    PageTitle(title, "This page comes with the next launcher update.");
}

} // namespace

void SettingsPage() {
    Placeholder("Settings");
}

void ControllersPage() {
    Placeholder("Controllers");
}

void KeyboardPage() {
    Placeholder("Keyboard");
}

void ModsPage() {
    Placeholder("Mods");
}

void SavesPage() {
    Placeholder("Saves");
}

void AchievementsPage() {
    Placeholder("Achievements");
}

// The DLSS and HD dialogs answer the Game folder page's requests; until they
// exist a request is simply dropped.
void DlssDialog() {
    g.dlss.request = false;
}

void HdDialog() {
    g.hd.request = false;
}

} // namespace kv8ui
