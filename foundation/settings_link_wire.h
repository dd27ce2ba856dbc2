// The settings link between a window and a settings-link server: the codes of its requests and replies.
#pragma once

// Every message is a TMyMessage record whose code is one of these; a request is answered, if at all, on its own
// link. Codes that a server does not know are ignored without a reply.
namespace SettingsLinkWire {

enum TCode : int {
    // Request: the status. Reply 20: data is the session registry with the Internet-ID state and the password.
    CodeStatus = 20,
    // Request: a new Internet-ID, Internet-ID on. Replied with CodeDone.
    CodeNewInternetId = 40,
    // Request: Internet-ID on, keeping the ID there is. Replied with CodeDone.
    CodeTurnOn = 50,
    // Request: Internet-ID off. No reply.
    CodeTurnOff = 55,
    // Request: data is the whole Internet-ID part to store. Replied with CodeDone.
    CodeSetInternetId = 60,
    // Reply: the work asked for is done; nothing else is said.
    CodeDone = 70,
    // Request: a new password. Replied with CodeDone.
    CodeNewPassword = 80,
    // Request: where the notification panel goes. Reply 90: data is that part of the options.
    CodeNotificationPanel = 90,
    // Request: the Internet-ID part, with int_param, answered only when the request's own document carries this
    // code too. Reply 130: the same int_param, data the Internet-ID part.
    CodeInternetIdSection = 130,
};

} // namespace SettingsLinkWire
