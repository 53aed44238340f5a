// Preloaded into the host by the pad guest's test: before the host starts, attaches an
// SDL virtual game controller with cross and d-pad up held and the left stick pushed
// fully left and down, so that the host's real SDL path is what the guest reads.

#include <cstdlib>

#include <SDL2/SDL.h>

namespace {

__attribute__((constructor)) void AttachVirtualController() {
    ::setenv("SDL_JOYSTICK_HIDAPI", "0", 1);
    if (SDL_InitSubSystem(SDL_INIT_JOYSTICK) != 0) {
        return;
    }
    const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 15, 0);
    if (index < 0) {
        return;
    }
    SDL_Joystick* joystick = SDL_JoystickOpen(index); // kept open for the process
    if (joystick == nullptr) {
        return;
    }
    SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, 1);
    SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_DPAD_UP, 1);
    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTX, -32768);
    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTY, 32767);
    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
}

} // namespace
