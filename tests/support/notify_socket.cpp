/*
 * Plays the receiving end of service notifications. Datagrams wait in the socket until Messages
 * drains them into a list that only grows, and WaitFor polls that list for a state line sent by
 * one process.
 */
#include "support/notify_socket.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "support/test_support.h"

namespace zotest {

NotifySocket::NotifySocket(const std::string& path) : m_path(path)
{
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The size must stay below the field's, so that the zeroed address keeps a terminating null
    // after the copied path.
    if (path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("notification socket path too long: " + path);
    memcpy(addr.sun_path, path.c_str(), path.size());
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    // Credentials are switched on before bind gives the socket its name, so no sender can reach it
    // before the kernel attaches them.
    if (m_fd < 0 || setsockopt(m_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        bind(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("notification socket: " + std::string(strerror(errno)));
}

NotifySocket::~NotifySocket()
{
    if (m_fd >= 0)
        close(m_fd);
    // Closing the descriptor leaves the bound name in the file system, so it is removed
    // separately.
    unlink(m_path.c_str());
}

const std::vector<NotifySocket::Message>& NotifySocket::Messages()
{
    for (;;) {
        char text[4096];
        char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov = {text, sizeof text};
        msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(m_fd, &msg, MSG_DONTWAIT);
        // An empty socket ends the loop here, as does any other receive error; a datagram of zero
        // bytes is still kept as a message.
        if (n < 0)
            return m_messages;
        Message m;
        m.text.assign(text, n);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred cred;
                memcpy(&cred, CMSG_DATA(c), sizeof cred);
                m.pid = cred.pid;
            }
        m_messages.push_back(m);
    }
}

int NotifySocket::WaitFor(const std::string& state, pid_t pid)
{
    int found = -1;
    WaitUntil([&] {
        const auto& all = Messages();
        // Each poll searches from the start, so a message that came before the wait also counts
        // and the lowest matching index is returned.
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].pid == pid && HasState(all[i], state)) {
                found = static_cast<int>(i);
                return true;
            }
        return false;
    });
    return found;
}

bool HasState(const NotifySocket::Message& message, const std::string& line)
{
    std::istringstream lines(message.text);
    std::string l;
    // Whole lines are compared: "READY=1\nSTATUS=up" includes "READY=1" but not "READY".
    while (std::getline(lines, l))
        if (l == line)
            return true;
    return false;
}

}  // namespace zotest
