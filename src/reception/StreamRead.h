// What one read of a connection's bytes gave, whichever way they are read: straight from the
// socket (ByteStream.h) or through its TLS session (TlsSession.h).
#pragma once

#include <cstddef>

// What one read gave: the bytes put into the buffer (none at times), and whether the stream
// goes on.
struct StreamRead {
    enum class State {
        Open,         // more may come: read again when the socket is ready
        Interrupted,  // a signal cut the read short: read again at once
        Ended,        // the peer closed its side (TLS: with close_notify)
        Failed,       // a reset, or a broken TLS record: nothing more comes
    };
    size_t bytes = 0;
    State state = State::Open;

    // Ended or failed: the last frame is as complete as it will ever be.
    bool over() const { return state == State::Ended || state == State::Failed; }
};
