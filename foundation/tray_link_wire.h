// The tray link between the host service and its tray process: the codes of its messages and what each carries.
#pragma once

// Every message is a TMyMessage record whose code is one of these; the fields not named stay at their defaults. The
// tray process serves the link and the host service connects to it. A code that an end does not act on is ignored
// without a reply.
namespace TrayLinkWire {

enum TCode : int {
    // Host to tray: string_param becomes the panel's window title. The tray process never sends it; a host service
    // that receives one sends it back on the same link with " xxx!" appended to string_param, its only answer.
    CodeTitle = 2,
    // Tray to host: the user closed the panel or chose Quit. Host to every tray: quit. No field is used.
    CodeQuit = 10,
    // Tray to host: string_param is the id of a session to end.
    CodeEndSession = 110,
    // Tray to host: string_param is the id of a session mode (a screen channel) to close.
    CodeCloseMode = 120,
};

} // namespace TrayLinkWire
