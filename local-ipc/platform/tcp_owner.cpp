/*
 * Decides whether a given process holds the client end of a loopback TCP connection.
 * loopback_client_owned_by first asks the kernel over netlink for the socket's inode and user, and
 * reads the /proc connection table only when that gives no answer. Either way the inode is then
 * searched for among the process's descriptor links in /proc. Failures along the way end as an
 * empty optional or false, so a caller cannot tell an error from a connection held by someone
 * else.
 */
#include "local-ipc/platform/tcp_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "local-ipc/base/may_block.h"
#include "local-ipc/platform/unique_fd.h"

namespace brackwen::ipc {

namespace {

constexpr char kConnectionTable[] = "/proc/self/net/tcp";
// The kernel's code for an established connection.
constexpr unsigned kEstablished = 1;

// Takes at most two digits per byte of T, so a 16-bit port has up to four: "1F90" gives 8080. The
// whole text must be consumed; a trailing stray character fails it.
template <class T>
bool parse_hex(std::string_view text, T& out) {
  if (text.empty() || text.size() > sizeof(T) * 2) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return error == std::errc() && end == text.data() + text.size();
}

// A value too large for T fails through from_chars's error code rather than wrapping.
template <class T>
bool parse_decimal(std::string_view text, T& out) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  return error == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90": the address word, then the port in host order.
bool parse_endpoint(std::string_view text, Ipv4Endpoint& out) {
  const std::size_t colon = text.find(':');
  // Exactly eight digits before the colon means an IPv4 address; the longer IPv6 form is refused
  // here.
  if (colon != 8) return false;
  std::uint32_t raw = 0;
  if (!parse_hex(text.substr(0, colon), raw)) return false;
  if (!parse_hex(text.substr(colon + 1), out.port)) return false;
  // The kernel printed the network-order word as a native integer, so
  // converting it from network order gives the address.
  out.address = ntohl(raw);
  return true;
}

// The fields are views into `line`, valid only as long as the text behind it. Runs of blanks count
// as one separator, so padded columns give no empty fields.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// True only when end of file was reached within the cap; on false, `out` may hold part of the
// table and must not be used.
bool read_table(std::string& out) {
  UniqueFd fd(::open(kConnectionTable, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    // Tested before appending, so `out` never grows past kMaxConnectionTable.
    if (out.size() + static_cast<std::size_t>(got) > kMaxConnectionTable) return false;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

// Walks the whole table even after a match, because a later duplicate or unreadable row must still
// turn the answer into none.
std::optional<ino_t> find_loopback_client_socket(std::string_view table, Ipv4Endpoint client,
                                                 Ipv4Endpoint server, uid_t uid) {
  std::optional<ino_t> found;
  bool header = true;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // a cut-off table
    const std::string_view line = table.substr(0, end);
    table.remove_prefix(end + 1);
    if (header) {
      header = false;
      if (line.find("local_address") == std::string_view::npos) return std::nullopt;
      continue;
    }
    const std::vector<std::string_view> fields = split_blanks(line);
    // Counted from 0, a row's field 1 is the local end, 2 the remote end, 3 the state, 7 the uid
    // and 9 the inode, hence at least ten fields. The queue pair and the timer pair are each
    // joined by a colon and count as one field.
    if (fields.size() < 10 || fields[0].empty() || fields[0].back() != ':') return std::nullopt;
    Ipv4Endpoint local;
    Ipv4Endpoint remote;
    unsigned state = 0;
    uid_t row_uid = 0;
    ino_t inode = 0;
    // Parsing comes before the filter below, so a damaged row of an unrelated connection also
    // voids the answer.
    if (!parse_endpoint(fields[1], local) || !parse_endpoint(fields[2], remote) ||
        !parse_hex(fields[3], state) || !parse_decimal(fields[7], row_uid) ||
        !parse_decimal(fields[9], inode)) {
      return std::nullopt;
    }
    if (state != kEstablished || local != client || remote != server) continue;
    // Two rows for one pair of ends, a socket of another user, or one that
    // no descriptor holds any more: nothing can be proved.
    if (found || row_uid != uid || inode == 0) return std::nullopt;
    found = inode;
  }
  // Still set only when the text was empty: not even a header line was read.
  if (header) return std::nullopt;
  return found;
}

std::optional<SocketOwner> query_established_socket(Ipv4Endpoint client, Ipv4Endpoint server) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof(query);
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;  // one socket by its ends, not a dump
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  // A bit mask indexed by state: 1u << 1 is 2.
  query.request.idiag_states = 1u << kEstablished;
  query.request.id.idiag_sport = htons(client.port);
  query.request.id.idiag_dport = htons(server.port);
  query.request.id.idiag_src[0] = htonl(client.address);
  query.request.id.idiag_dst[0] = htonl(server.address);
  // No cookie is known beforehand, so the lookup goes by the two ends alone.
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &query, sizeof(query), 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(query))) {
    return std::nullopt;
  }
  // The kernel answers within the send, so the answer is already queued;
  // not waiting keeps a kernel that does not from holding the caller.
  alignas(nlmsghdr) char buffer[4096];
  ssize_t got = 0;
  do {
    got = ::recv(fd.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer);
  // An error message (no such connection, no such query) answers nothing.
  if (!NLMSG_OK(reply, static_cast<unsigned>(got)) || reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
  // The reply is compared with the question: another state or other ends count as no answer. Its
  // ports and addresses are in network order, unlike Ipv4Endpoint.
  if (found->idiag_family != AF_INET || found->idiag_state != kEstablished ||
      ntohs(found->id.idiag_sport) != client.port || ntohs(found->id.idiag_dport) != server.port ||
      ntohl(found->id.idiag_src[0]) != client.address ||
      ntohl(found->id.idiag_dst[0]) != server.address) {
    return std::nullopt;
  }
  return SocketOwner{found->idiag_inode, found->idiag_uid};
}

bool process_holds_socket(pid_t pid, ino_t inode) {
  assert_may_block();
  if (pid <= 0 || inode == 0) return false;
  const std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
  const int dir_fd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dir_fd), ::closedir);
  // On success the stream owns dir_fd and closedir closes it; on failure it still belongs to this
  // function.
  if (!dir) {
    ::close(dir_fd);
    return false;
  }
  // The link text of a socket descriptor, such as "socket:[42]" for inode 42.
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::size_t seen = 0;
  char target[64];
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    // Gives up at entry 65537, even if the socket might come later.
    if (++seen > kMaxOwnerDescriptors) return false;
    const ssize_t length = ::readlinkat(::dirfd(dir.get()), entry->d_name, target, sizeof(target));
    // readlinkat adds no terminator and cuts silently, so a result that fills the buffer may be
    // incomplete. A descriptor closed since the listing fails here and is skipped too.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(target)) continue;
    if (std::string_view(target, static_cast<std::size_t>(length)) == wanted) return true;
  }
  return false;
}

bool loopback_client_owned_by(pid_t pid, Ipv4Endpoint client, Ipv4Endpoint server) {
  assert_may_block();
  if (pid <= 0 || client.address != kLoopbackAddress || server.address != kLoopbackAddress) {
    return false;
  }
  // An answer from the kernel is final: a wrong user or missing holder gives false without a
  // second try through the table.
  if (const auto owner = query_established_socket(client, server)) {
    // An inode of 0: no descriptor holds the socket any more.
    return owner->uid == ::geteuid() && owner->inode != 0 &&
           process_holds_socket(pid, owner->inode);
  }
  std::string table;
  if (!read_table(table)) return false;
  const std::optional<ino_t> inode =
      find_loopback_client_socket(table, client, server, ::geteuid());
  return inode && process_holds_socket(pid, *inode);
}

}  // namespace brackwen::ipc
