#pragma once

#include <string>

#include "Common/Network/MessageSerializer.h"
#include "Common/Network/MessageTypes.h"
#include "Common/Protobuf/Object.pb.h"

// The frames of a game client's TCP stream, as a test writes them on a connection.

// A login as a new player, named `name` when it is not empty.
inline std::string firstLoginFrame(const std::string& name = "") {
    Velmor::Login login;
    login.set_logintype(LoginType::First);
    if (!name.empty())
        login.set_name(name);
    return MessageSerializer::serializeMessage(login);
}

// A logout that leaves the client watching.
inline std::string watcherLogoutFrame() {
    Velmor::Logout logout;
    logout.set_logoutastype(LogoutType::Watcher);
    return MessageSerializer::serializeMessage(logout);
}
