#pragma once

#include <cstddef>

// The server's own limits: the waits, shares, budgets and buffer sizes that the game's rules
// leave to us. What each bounds is said where it is applied; here only why the number. Limits
// the rules fix (the send step's 10 ms, packet and frame sizes, the UDP queue, the ping ring)
// stay with their code.

// 10 s: a client logs in with its first write, a round trip after its connect; idle ones go soon.
enum { LOGIN_TIMEOUT_MS = 10000 };
// 1 s: more than a login takes to follow its accept, so a client about to log in is not the one closed.
enum { LOGIN_ROOM_MS = 1000 };
// 30 s: time for a handed-over client to arrive or a dropped one to reconnect; no longer unsteered.
enum { CLIENT_GRACE_MS = 30000 };

// 5 s: a client logs in (as a new player, to take its player back, or to watch) once or twice a
// game; a connection that cycles logins and logouts makes or binds 12 players a minute, not
// hundreds a frame.
enum { LOGIN_INTERVAL_MS = 5000 };
// 4: a client has one login waiting, two when it logs in again at once; a connection with more
// is cycling them, and is closed at the next one's turn.
enum { LOGINS_WAITING = 4 };
// 15,000: a login that makes or binds a player, or makes a watcher, describes every player here
// to its client, and those descriptions are what it costs (about 0.45 us each): about 7 ms of a
// 34 ms frame (the login that passes it still goes), 75 logins a frame at 200 players, 15 at
// 1000, so that a newcomer behind a stranger's hundreds of logins still gets in within a second.
enum { LOGIN_DESCRIPTIONS_PER_FRAME = 15000 };
// 32 per address, 500 in all: far more than the clients of one host or NAT, or of a whole
// server, that watch after a logout; few enough that every login's descriptions stay cheap.
enum { LOGGED_OUT_PLAYERS_PER_ADDRESS = 32, LOGGED_OUT_PLAYERS = 500 };
// 1024 per address, 2048 in all: a client near a border watches the neighbour with one
// connection, so a battle of 1000 on one side of a border whose clients share one address (a
// large NAT, or a test bed's bots) still watches, and twice that on both sides; each watcher is
// a recipient of every broadcast.
enum { WATCHERS_PER_ADDRESS = 1024, WATCHERS = 2048 };
// 8 per address, 64 in all: a server logs in before the coordinator's map names it only for the
// moment the map is on its way, a few servers a host; each is walked by the look-ups of senders.
enum { UNNAMED_SERVERS_PER_ADDRESS = 8, UNNAMED_SERVERS = 64 };

// 4 events a frame per connection of a client (a player's, a watcher's, one held by nothing or
// by a server the map does not name): a client writes a handful of TCP messages a game, so 120 a
// second are far beyond it, and twenty such connections cost what twenty clients cost. The
// coordinator and the servers the map names have the connection's whole share.
enum { CLIENT_EVENTS_PER_FRAME = 4 };
// 2000 a frame over all of them, taken in turn: about 1 ms of the frame at half a microsecond
// an event, however many connections stream.
enum { CLIENT_EVENTS_PER_FRAME_IN_ALL = 2000 };
// 64: a client has at most its logins and a logout waiting; a connection with more streams what
// no client sends, and is closed at its next login's turn. Also what the I/O thread takes of an
// accepted connection at once until it is known for a server the map names: a stream costs the
// threads its events a frame, not the whole share of TCP_SHARE_EVENTS.
enum { CLIENT_EVENTS_WAITING = 64 };
// 50 a frame: closing a connection whose peer filled its receive buffer (one that streamed, or
// gave way to a bound) costs the main thread about 0.1 ms (the kernel frees the buffer and resets
// it): at most 5 ms of a frame, 1,500 a second, however many come to their turn at once.
enum { CLOSES_PER_FRAME = 50 };

// 64 x 2048-byte buffers (128 KiB) per recvmmsg call; 16 calls a wake-up, then other completions.
enum { DATAGRAMS_PER_READ = 64, MAX_DATAGRAMS_PER_WAKE = 1024 };
// 1,000 events or 256 KiB: far above a client's frame of input; a flood waits in the kernel, not here.
enum { TCP_SHARE_EVENTS = 1000, TCP_SHARE_BYTES = 256 * 1024 };
// 100 ms: ten tries a second: a lasting failure does not spin the I/O thread, a passing one loses little.
enum { UDP_RECEIVE_RETRY_MS = 100 };
// 30 s: a live peer ends its frame within a round trip; as long as a stalled send (STALLED_WRITE_MS).
enum { INCOMPLETE_FRAME_TIMEOUT_MS = 30000 };
// 4 MiB: at 1000 players the datagrams that arrive in one send step's length, with a wide margin.
enum { UDP_RECEIVE_BUFFER = 4 * 1024 * 1024 };

// 4 MiB: sixteen kernel send buffers (SEND_BUFFER_BYTES) behind one write: a peer past it is not reading.
enum { MAX_TCP_BYTES_WAITING = 4 * 1024 * 1024 };
// 30 s: far beyond a congested link's pause and TCP's retransmissions: the peer never reads.
enum { STALLED_WRITE_MS = 30 * 1000 };
// 64 packets: one gather write's iovec array, far under the kernel's IOV_MAX of 1024.
constexpr std::size_t PACKETS_PER_WRITE = 64;
// 256 KiB: one kernel send buffer (SEND_BUFFER_BYTES) in one system call.
constexpr std::size_t BYTES_PER_WRITE = 256 * 1024;
// 1024: the kernel's most per sendmmsg call (UIO_MAXIOV); a 1000-player broadcast in one call.
constexpr std::size_t DATAGRAMS_PER_CALL = 1024;

// 100 ms: ten tries a second while descriptors are short: soon after one gives way, no spinning.
enum { ACCEPT_RETRY_MS = 100 };
// 10 s, then 3 probes 5 s apart: a vanished peer fails within 25 s, before a stalled send would.
enum { KEEPALIVE_IDLE_S = 10, KEEPALIVE_INTERVAL_S = 5, KEEPALIVE_PROBES = 3 };
// 256 KiB: what a client that does not read makes the kernel hold is bounded; one gather write fits.
enum { SEND_BUFFER_BYTES = 256 * 1024 };

// 200 ms: many round trips between servers of one site: a neighbour silent that long is down.
enum { NEIGHBOUR_CONNECT_TIMEOUT_MS = 200 };
// 200 ms: at most six frames' time a frame, however many neighbours the map lists at once.
enum { NEIGHBOUR_CONNECT_BUDGET_MS = 200 };
// 1 s doubling to 32 s: a restarting neighbour is back in seconds, a dead one costs a connect a half minute.
enum { NEIGHBOUR_REST_FIRST_MS = 1000, NEIGHBOUR_REST_MOST_MS = 32000 };

// 10 a second per peer and kind: every event of a peer's shows, a repeat cannot flood.
enum { INPUT_LINES_PER_SECOND = 10 };
// 2000 per kind at once: 2000 clients joining together each print their line.
enum { INPUT_KIND_BURST = 2000 };
// 10 a second per kind: a flood from many peers refills like one peer's.
enum { INPUT_KIND_LINES_PER_SECOND = 10 };
// 20,000 at once over all kinds: a flood's first minute writes at most 56,000 lines (8 MB).
enum { INPUT_LINES_BURST = 20000 };
// 600 a second over all kinds: 36,000 lines (5 MB) a minute while a flood lasts.
enum { INPUT_LINES_ALL_KINDS_PER_SECOND = 600 };

// 0.25 s: seven frames' movement catches up a hiccup; after a stall nothing leaps through a ship or a border.
constexpr double maxFrameStep = 0.25;
