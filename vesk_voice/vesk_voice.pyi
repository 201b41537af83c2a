"""VESK Python module.

Provides Python bindings for VESK voice chat SDK, including:
- Room connections and networking
- Audio encoding/decoding with Opus codec
- Audio processing pipeline (VAD, APM, VI, custom effects)
- Token generation for authentication

Example:
    ```python
    import asyncio
    import json
    import time
    from vesk_voice import (
        VeskConnectionPool,
        VeskEncoder,
        VeskDecoder,
        VeskAudioEncoderConfig,
        VeskAudioDecoderConfig,
        VeskTokenGenerator,
    )

    async def main():
        # Server side only: never ship an access key with a client.
        generator = VeskTokenGenerator.generate()
        token = generator.sign(json.dumps({
            "uid": "user1", "cid": "my-company", "rid": "test",
            "adr": "voice.example.com:4433", "aud": "sfu",
            "exp": int(time.time()) + 3600,
        }))

        async with VeskConnectionPool() as pool:
            # "adr" with the audience "sfu": straight to that server, the gateway not asked.
            room = pool.join_room("https://gateway.example.com", token=token)
            own_peer_id, room_id, customer = await room.joined()

            encoder = VeskEncoder(VeskAudioEncoderConfig())
            decoders = {}
            async for rpc in room.rpcs():
                match rpc:
                    case {"PeerJoined": {"peer_id": peer_id}}:
                        decoders[peer_id] = VeskDecoder(VeskAudioDecoderConfig())
                    case {"PeerLeft": {"peer_id": peer_id}}:
                        decoders.pop(peer_id, None)

    asyncio.run(main())
    ```"""

import asyncio
from collections.abc import Sequence
from typing import Any, ClassVar, Final, Literal, final

__version__: Final[str]
# The names the module adds, in its order: `from vesk_voice import *` brings in all of them.
__all__ = [
    "VeskError",
    "VeskConnectionPool",
    "VeskRoom",
    "VeskConnectionStats",
    "VeskDatagram",
    "VeskDatagramStream",
    "VeskRpcStream",
    "VeskSocket",
    "VeskSocketInfo",
    "VeskSocketMessage",
    "VeskSocketStream",
    "VeskSocketType",
    "VeskEncoder",
    "VeskDecoder",
    "VeskAudioEncoderConfig",
    "VeskAudioDecoderConfig",
    "VeskPosition",
    "VeskPipeline",
    "VeskVadConfig",
    "VeskVadSensitivity",
    "VeskApmConfig",
    "VeskNoiseSuppressionLevel",
    "VeskGainControllerVersion",
    "VeskViConfig",
    "VeskEffectType",
    "VeskTokenGenerator",
    "VeskCipher",
    "VeskCryptoPeerStatus",
    "__version__",
]

# The error every failing call raises, its one argument the error's text. The module attribute
# is VeskError; the class's own name at run time is "vesk_voice.PyVeskError".
class VeskError(Exception): ...

@final
class VeskConnectionPool:
    """VESK connection pool for managing room connections.

    Example:
        ```python
        async with VeskConnectionPool() as pool:
            room = pool.join_room("https://gateway.example.com", token=token)
            own_peer_id, room_id, customer = await room.joined()
        ```"""
    def __init__(self) -> None: ...
    def join_room(
        self,
        gateway: str,
        token: str | None = None,
        room_name: str | None = None,
        user_data: Any = None,
        parameters: dict[str, Any] | None = None,
        channel_masks: dict[int, int] | None = None,
        cipher: VeskCipher | None = None,
        authorization: Any = None,
    ) -> VeskRoom:
        """Join a room.

        Pass either the individual fields or a complete authorization as `authorization`
        (a JSON string or dict); in that case the other fields are ignored.

        Args:
            gateway: Gateway URL, e.g. "https://gateway.example.com"
            token: JWT authentication token
            room_name: Room to join when the token allows several
            user_data: Initial peer user data, anything JSON-serializable
            parameters: Additional join parameters as a dict
            channel_masks: Mapping of peer ID to channel bitmask; peer ID 0 is the default for all peers
            cipher: Cipher for end-to-end encryption
            authorization: Complete authorization as JSON string or dict, replacing the fields above

        Returns:
            A VeskRoom instance; `await room.joined()` waits for the connection."""
    def shutdown(self) -> None:
        """Shut down the connection pool and all rooms."""
    def __aenter__(self) -> asyncio.Future[VeskConnectionPool]: ...
    # Resolves to False: an exception raised inside `async with` goes on. Typed as that one
    # value, so that a type checker knows the block never swallows one.
    def __aexit__(
        self, _exc_type: Any, _exc_val: Any, _exc_tb: Any
    ) -> asyncio.Future[Literal[False]]: ...

@final
class VeskRoom:
    """VESK room for voice chat communication.

    Receive events using separate streams:

        ```python
        async for datagram in room.datagrams():
            decoders[datagram.peer_id].push(datagram)

        async for rpc in room.rpcs():
            print(rpc)  # RPCs arrive as Python dicts, e.g. {"PeerJoined": {...}}
        ```"""
    def joined(self) -> asyncio.Future[tuple[int, str, str]]:
        """Wait for the room to be joined.

        Example:
            ```python
            room = pool.join_room(gateway, token)
            own_peer_id, room_id, customer = await room.joined()
            ```

        Returns:
            Tuple of (own_peer_id, room_id, customer)

        Raises:
            VeskError: If the room is closed before it was joined"""
    def send_datagram(self, data: bytes) -> None:
        """Send a voice datagram to the room.

        Datagrams from an encoder created with peer_id 0 get the own peer ID stamped in here;
        a datagram claiming a different sender is rejected.

        Args:
            data: The encoded datagram from VeskEncoder.pop()"""
    def send_rpc(self, rpc: Any) -> None:
        """Send an RPC command to the room.

        Raises VeskError, and sends nothing, when `rpc` is not a room call or when the
        event relaying it to the other members would be larger than the 1048576 bytes
        they read of one event.

        Args:
            rpc: The command as a dict, e.g. {"SendMessage": {"message": {"text": "hi"}}}"""
    def set_channel_masks(self, masks: dict[int, int], reset: bool = True) -> None:
        """Tell the server which channels of which peers to receive.

        Args:
            masks: Mapping of peer ID to channel bitmask; peer ID 0 sets the default for all peers
            reset: Whether to drop masks not mentioned here (default: True)"""
    def dump(self) -> dict[str, Any]:
        """Dump the room state for debugging.

        The token inside the join parameters is redacted; everything else is verbatim.
        "dropped_datagrams" counts the datagrams the room dropped over its whole life: received
        ones as "invalid" (they do not parse), "unopenable" (they do not decrypt) or "unread"
        (the oldest, while more than 1250000 bytes waited for the room to take them, or for
        the program to read them from datagrams() or sockets()), and its own as "unsent" (the
        oldest, while more than 1048576 bytes waited to go out, or one that no longer fitted a
        packet). "dropped_events" counts the server events passed over as larger than 1048576
        bytes."""
    def datagrams(self) -> VeskDatagramStream:
        """Get an async iterator for datagrams."""
    def rpcs(self) -> VeskRpcStream:
        """Get an async iterator for RPCs and status changes, delivered as dicts."""
    def sockets(self) -> VeskSocketStream:
        """Get an async iterator for incoming socket messages, from sockets opened on either side."""
    def create_socket(self, remote_peer_id: int, kind: VeskSocketType = VeskSocketType.Reliable,
                      priority: int = 0, label: int = 0) -> VeskSocket:
        """Open a socket to a peer for arbitrary data.

        Sockets live on the room's connection: after a reconnect they are closed and have to be
        created again. The remote peer sees the socket once the first message arrives, as a
        VeskSocketMessage on its sockets() stream.

        Args:
            remote_peer_id: The peer to talk to
            kind: Reliable (ordered, retransmitted) or Unreliable (default: Reliable)
            priority: Scheduling priority relative to other sockets (default: 0)
            label: Application-defined tag visible to the remote peer (default: 0)"""
    def close(self) -> None:
        """Close the room connection."""
    def __enter__(self) -> None: ...
    def __exit__(self, _exc_type: Any, _exc_val: Any, _exc_tb: Any) -> None: ...
    @property
    def id(self) -> int:
        """Get the room's unique reference ID."""
    @property
    def name(self) -> str | None:
        """Get the room name, once known.

        It comes from the join call when that names a room. Otherwise the server fills it in when the token carries exactly one room."""
    @property
    def customer(self) -> str | None:
        """Get the customer the room belongs to, once joined."""
    @property
    def own_peer_id(self) -> int | None:
        """Get the own peer ID, once joined."""
    @property
    def stats(self) -> VeskConnectionStats | None:
        """Get current connection statistics for the room, if connected."""

@final
class VeskConnectionStats:
    """Statistics for the underlying connection of a room."""
    @property
    def udp_tx_datagrams(self) -> int:
        """The amount of outgoing UDP datagrams observed"""
    @property
    def udp_tx_bytes(self) -> int:
        """The total amount of bytes which have been transferred inside outgoing UDP datagrams"""
    @property
    def udp_tx_loss(self) -> float:
        """The packet loss percentage of outgoing UDP datagrams"""
    @property
    def udp_rx_datagrams(self) -> int:
        """The amount of incoming UDP datagrams observed"""
    @property
    def udp_rx_bytes(self) -> int:
        """The total amount of bytes which have been transferred inside incoming UDP datagrams"""
    @property
    def cwnd(self) -> int:
        """Current congestion window of the connection"""
    @property
    def congestion_events(self) -> int:
        """Congestion events on the connection"""
    @property
    def rtt(self) -> float:
        """Current best estimate of the connection latency (round-trip-time) in milliseconds"""

@final
class VeskDatagram:
    """A voice datagram received from a peer.

    Example:
        ```python
        async for datagram in room.datagrams():
            decoders[datagram.peer_id].push(datagram)
        ```"""
    @property
    def data(self) -> bytes:
        """Get the raw datagram data as bytes."""
    @property
    def channel_mask(self) -> int:
        """Bitmask of the channels the datagram was transmitted on"""
    @property
    def room_ref(self) -> int:
        """The room reference ID"""
    @property
    def peer_id(self) -> int:
        """The peer ID of the sender"""
    @property
    def ssrc_id(self) -> int:
        """Identifier of the media source, distinguishing successive streams of the same peer"""

@final
class VeskDatagramStream:
    """Async iterator over incoming datagrams."""
    def __aiter__(self) -> VeskDatagramStream: ...
    def __anext__(self) -> asyncio.Future[VeskDatagram]: ...

@final
class VeskRpcStream:
    """Async iterator over incoming RPCs, each a dict with the event name as its only key."""
    def __aiter__(self) -> VeskRpcStream: ...
    def __anext__(self) -> asyncio.Future[dict[str, Any]]: ...

@final
class VeskSocket:
    """A socket to one remote peer.

    Sockets are bound to the connection they were opened on. After a reconnect, sending
    fails and a new socket has to be created."""
    def send(self, data: bytes) -> None:
        """Send a message to the remote peer.

        Raises:
            VeskError: If the message is too large for the socket or the socket is closed"""
    def close(self) -> None:
        """Shut down the sending side. Queued messages still go out, and the remote peer can keep
        sending."""
    @property
    def id(self) -> int:
        """Identifier of the socket, stable for its lifetime."""
    @property
    def remote_peer_id(self) -> int:
        """The peer on the other end."""
    @property
    def info(self) -> VeskSocketInfo:
        """Current state of the socket."""

@final
class VeskSocketInfo:
    """Snapshot of a socket's state."""
    @property
    def kind(self) -> VeskSocketType:
        """Delivery guarantee"""
    @property
    def is_inbound(self) -> bool:
        """Whether the remote peer opened this socket"""
    @property
    def remote_peer_id(self) -> int:
        """The peer on the other end"""
    @property
    def priority(self) -> int:
        """Priority the socket was opened with"""
    @property
    def label(self) -> int:
        """Application-defined label the socket was opened with"""
    @property
    def unsent_bytes(self) -> int:
        """Bytes queued but not yet transmitted"""

@final
class VeskSocketMessage:
    """A message received on a socket.

    The first message on a socket the remote peer opened is also how that socket shows up."""
    @property
    def socket(self) -> VeskSocket:
        """The socket the message arrived on"""
    @property
    def data(self) -> bytes:
        """The message payload."""

@final
class VeskSocketStream:
    """Async iterator over incoming socket messages."""
    def __aiter__(self) -> VeskSocketStream: ...
    def __anext__(self) -> asyncio.Future[VeskSocketMessage]: ...

@final
class VeskSocketType:
    """Delivery guarantee of a socket."""

    Reliable: ClassVar[VeskSocketType]
    """Ordered and retransmitted, carried over a QUIC stream"""
    Unreliable: ClassVar[VeskSocketType]
    """Fire and forget, carried in datagrams"""
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class VeskEncoder:
    """VESK audio encoder for encoding audio samples into Opus packets.

    Handles resampling, the audio processing pipeline and Opus encoding. The positions set on
    the encoder decide on which channels the peer transmits; a fresh encoder sends on channel 0
    at the origin.

    Example:
        ```python
        config = VeskAudioEncoderConfig(sample_rate=48000, stereo=False)
        encoder = VeskEncoder(config)
        encoder.push(samples)
        while (result := encoder.pop()) is not None:
            data, silence_changed, is_silent = result
            room.send_datagram(data)
        ```"""

    def __init__(self, config: VeskAudioEncoderConfig, peer_id: int = 0) -> None:
        """Create a new encoder with the given configuration.

        Args:
            config: The encoder configuration (copied).
            peer_id: Own peer id stamped into every datagram; leave it at 0 to let the room
                fill it in when sending, which also survives rejoins and reconnects."""
    def push(self, samples: Sequence[float]) -> None:
        """Push raw audio samples into the encoder.

        Args:
            samples: List or array of f32 samples in range [-1, 1].
                     For stereo, samples should be interleaved (L, R, L, R, ...)."""
    def pop(self) -> tuple[bytes, bool, bool] | None:
        """Pop an encoded datagram from the encoder.

        Returns:
            A tuple of (datagram_bytes, silence_changed, is_silent) or None if nothing is pending.
            - datagram_bytes: The encoded datagram ready for room.send_datagram()
            - silence_changed: True if the silence state changed since the previous pop
            - is_silent: Current silence state"""
    def set_position(self, x: float, y: float, z: float, channel: int = 0) -> None:
        """Set the 3D position for a channel.

        Setting a position also makes the encoder transmit on that channel; up to twelve channels
        can be active at once. Coordinates are stored as fixed point with 1/16 resolution.

        Args:
            x: X coordinate.
            y: Y coordinate.
            z: Z coordinate.
            channel: Channel index in range 0..=63 (default: 0)"""
    def clear_position(self, channel: int) -> None:
        """Stop transmitting on a channel and drop its position.

        Args:
            channel: Channel index in range 0..=63"""
    def dump(self) -> dict[str, Any]:
        """Dump the encoder state for debugging.

        Returns:
            A dict describing resampler, queue, opus encoder and pipeline"""
    @property
    def pipeline(self) -> VeskPipeline:
        """Get a reference to the audio processing pipeline.

        Use this to add VAD, APM, VI or custom effects to the encoder."""
    @property
    def sample_rate(self) -> int:
        """Get the configured sample rate."""
    @property
    def stereo(self) -> bool:
        """Get whether the encoder is configured for stereo."""
    @property
    def is_silent(self) -> bool:
        """Returns whether the encoder is currently in a silent state."""

@final
class VeskDecoder:
    """VESK audio decoder for decoding Opus packets into audio samples.

    A decoder belongs to one remote peer: it learns the peer's id, stream id and channel
    positions from the datagrams pushed into it, and handles jitter buffering, Opus decoding,
    the processing pipeline and resampling to the desired output format.

    Example:
        ```python
        decoders = {}

        # One decoder per remote peer, created when the peer arrives
        decoders[peer_id] = VeskDecoder(VeskAudioDecoderConfig(sample_rate=48000))

        # Push every incoming datagram into the decoder of its sender
        async for datagram in room.datagrams():
            decoders[datagram.peer_id].push(datagram)

        # Pop at a regular pace: 960 samples are 20 ms at 48 kHz mono
        samples, is_silent = decoders[peer_id].pop(960)
        ```"""

    def __init__(self, config: VeskAudioDecoderConfig) -> None:
        """Create a new decoder with the given configuration."""
    def push(self, datagram: VeskDatagram | bytes) -> bool:
        """Push an incoming datagram into the decoder.

        Args:
            datagram: Raw datagram bytes received from the room

        Returns:
            True if the channel positions changed with this datagram"""
    def pop(self, num_samples: int) -> tuple[list[float], bool]:
        """Pop decoded audio samples from the decoder.

        Args:
            num_samples: Number of samples to decode. For stereo, this is the
                total number of samples (frames * 2).

        Returns:
            A tuple of (samples, is_silent) where:
            - samples: List of f32 samples in range [-1, 1]
            - is_silent: Whether the output is silence"""
    def position(self, channel: int) -> VeskPosition | None:
        """Position of a single channel from the most recently pushed datagram, if it is active."""
    def dump(self) -> dict[str, Any]:
        """Dump the decoder state for debugging, including jitter buffer statistics.

        Returns:
            A dict describing resampler, jitter buffer, opus decoder and pipeline"""
    @property
    def pipeline(self) -> VeskPipeline:
        """Get a reference to the audio processing pipeline.

        Use this to add VAD, APM, VI or custom effects to the decoder output."""
    @property
    def sample_rate(self) -> int:
        """Get the configured output sample rate."""
    @property
    def stereo(self) -> bool:
        """Get whether the decoder outputs stereo."""
    @property
    def peer_id(self) -> int:
        """Peer ID of the most recently pushed datagram, 0 before the first push."""
    @property
    def ssrc_id(self) -> int:
        """Stream ID of the most recently pushed datagram, distinguishing successive streams of a peer."""
    @property
    def is_silent(self) -> bool:
        """Returns whether the decoder is currently outputting silence."""
    @property
    def active_channels(self) -> int:
        """Bitmask of the channels the most recently pushed datagram was transmitted on."""
    @property
    def positions(self) -> list[VeskPosition]:
        """3D positions transmitted with the most recently pushed datagram, one per active channel."""

@final
class VeskAudioEncoderConfig:
    """Configuration for creating an VESK audio encoder."""

    def __init__(
        self,
        sample_rate: int = 48000,
        stereo: bool = False,
        application_voip: bool = True,
        bitrate_bps: int | None = None,
        packet_loss_perc: int = 15,
        position_update_interval_ms: int = 0,
    ) -> None:
        """Create a new encoder configuration.

        Args:
            sample_rate: Input sample rate in Hz (will be resampled internally)
            stereo: Whether input audio is stereo
            application_voip: Whether to optimize for voice (VoIP) or music/audio
            bitrate_bps: Target bitrate in bits per second (None: 128000 for stereo, 32000 for
                mono)
            packet_loss_perc: Expected packet loss percentage (for FEC tuning)
            position_update_interval_ms: Interval in milliseconds at which positions are re-sent
                even without changes; 0 disables periodic updates"""
    @staticmethod
    def voice_mono(sample_rate: int) -> VeskAudioEncoderConfig:
        """Create configuration optimized for mono voice."""
    @staticmethod
    def music_stereo(sample_rate: int) -> VeskAudioEncoderConfig:
        """Create configuration optimized for stereo music/audio."""
    sample_rate: int
    """Input sample rate in Hz (will be resampled internally)"""
    stereo: bool
    """Whether input audio is stereo"""
    application_voip: bool
    """Whether to optimize for voice (VoIP) or music/audio"""
    bitrate_bps: int
    """Target bitrate in bits per second"""
    packet_loss_perc: int
    """Expected packet loss percentage (for FEC tuning)"""
    position_update_interval_ms: int
    """Interval in milliseconds at which positions are re-sent even without changes; 0 disables
    periodic updates so positions only go out when they change"""

@final
class VeskAudioDecoderConfig:
    """Configuration for creating an VESK audio decoder."""

    def __init__(self, sample_rate: int = 48000, stereo: bool = False) -> None:
        """Create a new decoder configuration.

        Args:
            sample_rate: Output sample rate in Hz (default: 48000)
            stereo: Whether to output stereo (default: False)"""
    sample_rate: int
    """Output sample rate in Hz"""
    stereo: bool
    """Whether output should be stereo"""

@final
class VeskPosition:
    """A 3D position on a channel, as carried in a datagram header."""

    @property
    def x(self) -> float: ...
    @property
    def y(self) -> float: ...
    @property
    def z(self) -> float: ...
    @property
    def channel(self) -> int:
        """Channel index in range 0..=63"""

@final
class VeskPipeline:
    """VESK audio processing pipeline.

    Manages a chain of audio effects that process audio samples: voice activity detection
    (VAD), audio processing (APM: echo cancellation, noise suppression, gain control), voice
    isolation (VI) and custom effects.

    Example:
        ```python
        encoder = VeskEncoder(VeskAudioEncoderConfig())
        pipeline = encoder.pipeline
        pipeline.insert_vad(0, VeskVadConfig())
        print(pipeline.effect_count)
        ```"""

    @property
    def effect_count(self) -> int:
        """Get the number of effects in the pipeline."""
    def insert_vad(self, index: int, config: VeskVadConfig) -> int:
        """Insert a VAD effect at the specified index.

        Args:
            index: The position to insert at (0 to effect_count).
            config: A VeskVadConfig; its values at the time of the call are used.

        Returns:
            The ID of the new effect."""
    def insert_apm(self, index: int, playback_sample_rate: int, playback_stereo: bool, config: VeskApmConfig) -> int:
        """Insert an APM effect at the specified index.

        Args:
            index: The position to insert at (0 to effect_count).
            playback_sample_rate: Sample rate in Hz of the audio given to update_apm_playback.
            playback_stereo: Whether that audio is interleaved stereo.
            config: A VeskApmConfig; its values at the time of the call are used.

        Returns:
            The ID of the new effect."""
    def update_apm_playback(self, effect_id: int, samples: Sequence[float], delay_ms: int) -> None:
        """Feed playback audio into an APM effect for echo cancellation.

        Call it with the audio played on the local device, so that the echo canceller knows
        what to take out of the captured signal.

        Args:
            effect_id: The ID of an APM effect.
            samples: The audio played out: interleaved samples at the sample rate and in the
                layout given to insert_apm().
            delay_ms: Estimated milliseconds from this call until the echo of the newest of
                these samples is captured; set on every call, also with no samples. Best, hand
                each buffer over when it goes to the device, before it plays, in the size the
                device uses, with the time until its newest sample plays plus the echo path:
                the effect feeds the canceller 10 ms at a time in step with the capture and
                accounts for the playback it holds for resampling, and buffers of 10 ms to 2048
                frames keep the echo 53 dB or more lower in every second of a call from its sixth
                on, on echo paths of 20 to 400 ms at 16, 44.1 and 48 kHz (1411-frame buffers at
                44.1 kHz lose it for seconds at some offsets). Handed over once played, with the
                echo path alone, a buffer reaches the canceller late, and the echo path must be
                longer than the buffer by about 20 ms: 2048-frame buffers at 48 kHz are cancelled
                on a 60-ms path but lose much of it on a 50-ms one, depending on where the
                device's periods fall. A value from 50 ms too short to 15 ms too long keeps 55 dB
                or more (measured on 70- and 200-ms paths); 20 ms too long loses the echo with
                20-ms buffers on a 200-ms path. Two devices whose clocks differ by 0.01-0.1 % got
                19-50 dB."""
    def set_vad_config(self, effect_id: int, config: VeskVadConfig) -> None:
        """Replace the configuration of a VAD effect.

        Args:
            effect_id: The ID of a VAD effect.
            config: The new VeskVadConfig."""
    def set_apm_config(self, effect_id: int, config: VeskApmConfig) -> None:
        """Replace the configuration of an APM effect.

        Args:
            effect_id: The ID of an APM effect.
            config: The new VeskApmConfig."""
    def insert_vi(self, index: int, config: VeskViConfig) -> int:
        """Insert a Voice Isolation effect at the specified index.

        Args:
            index: The position to insert at (0 to effect_count).
            config: The voice isolation configuration.

        Returns:
            The ID of the new effect."""
    def set_vi_config(self, effect_id: int, config: VeskViConfig) -> None:
        """Replace the configuration of a Voice Isolation effect.

        Args:
            effect_id: The ID of the effect.
            config: The new voice isolation configuration."""
    def get_effect_type(self, effect_id: int) -> VeskEffectType:
        """Get the type of an effect.

        Args:
            effect_id: The ID of the effect.

        Returns:
            The type of the effect."""
    def remove_effect(self, effect_id: int) -> None:
        """Remove an effect from the pipeline.

        Args:
            effect_id: The ID of the effect to remove."""
    def move_effect(self, effect_id: int, new_index: int) -> None:
        """Move an effect to a new position in the pipeline.

        Args:
            effect_id: The ID of the effect to move.
            new_index: The new position, counted before the move (0 to effect_count)."""
    def get_effect_id(self, index: int) -> int:
        """Get the effect ID at a given index.

        Args:
            index: The position in the pipeline.

        Returns:
            The ID of the effect at that position."""
    def get_effect_index(self, effect_id: int) -> int:
        """Get the index of an effect by its ID.

        Args:
            effect_id: The ID of the effect.

        Returns:
            The position of the effect in the pipeline."""
    def dump(self) -> str:
        """Dump the pipeline configuration as a JSON string."""

@final
class VeskVadConfig:
    """Configuration for Voice Activity Detection effect."""

    def __init__(self, voice_activity: VeskVadSensitivity | None = None, volume_gate: VeskVadSensitivity | None = None) -> None:
        """voice_activity: speech-probability thresholds of the RNN detector; None (the default)
            gives attack 0.9 and release 0.8.
        volume_gate: level thresholds in dBFS; None (the default) leaves the gate off.
        Use VeskVadConfig.disabled() or assign None to voice_activity to turn detection off."""
    @staticmethod
    def disabled() -> VeskVadConfig:
        """Create a configuration that disables VAD entirely."""
    @property
    def voice_activity(self) -> VeskVadSensitivity | None:
        """Voice activity sensitivity (None to disable)"""
    @voice_activity.setter
    def voice_activity(self, value: VeskVadSensitivity | None) -> None:
        """Voice activity sensitivity (None to disable)"""
    @property
    def volume_gate(self) -> VeskVadSensitivity | None:
        """Volume gate sensitivity (None to disable)"""
    @volume_gate.setter
    def volume_gate(self, value: VeskVadSensitivity | None) -> None:
        """Volume gate sensitivity (None to disable)"""

@final
class VeskVadSensitivity:
    """Voice activity threshold configuration."""

    def __init__(self, attack_threshold: float = 0.9, release_threshold: float = 0.8) -> None:
        """The attack threshold applies while no voice is detected, the release threshold while it
        is: speech probabilities (0 to 1) for voice activity, levels in dBFS for the volume gate."""
    @property
    def attack_threshold(self) -> float:
        """Threshold for triggering voice activity detection"""
    @attack_threshold.setter
    def attack_threshold(self, value: float) -> None:
        """Threshold for triggering voice activity detection"""
    @property
    def release_threshold(self) -> float:
        """Threshold for releasing voice activity detection"""
    @release_threshold.setter
    def release_threshold(self, value: float) -> None:
        """Threshold for releasing voice activity detection"""

@final
class VeskApmConfig:
    """Configuration for Audio Processing Module effect."""

    def __init__(self, echo_canceller: bool = False, high_pass_filter: bool = False, transient_suppressor: bool = False, noise_suppression_level: VeskNoiseSuppressionLevel = ..., gain_controller_version: VeskGainControllerVersion = ...) -> None:
        """noise_suppression_level and gain_controller_version default to the None
        members of VeskNoiseSuppressionLevel and VeskGainControllerVersion (both off)."""
    @staticmethod
    def with_noise_suppression(level: VeskNoiseSuppressionLevel) -> VeskApmConfig:
        """Create a configuration with noise suppression enabled."""
    @property
    def echo_canceller(self) -> bool:
        """Enable echo cancellation"""
    @echo_canceller.setter
    def echo_canceller(self, value: bool) -> None:
        """Enable echo cancellation"""
    @property
    def high_pass_filter(self) -> bool:
        """Enable high-pass filter"""
    @high_pass_filter.setter
    def high_pass_filter(self, value: bool) -> None:
        """Enable high-pass filter"""
    @property
    def transient_suppressor(self) -> bool:
        """Enable transient suppression"""
    @transient_suppressor.setter
    def transient_suppressor(self, value: bool) -> None:
        """Enable transient suppression"""
    @property
    def noise_suppression_level(self) -> VeskNoiseSuppressionLevel:
        """Noise suppression level"""
    @noise_suppression_level.setter
    def noise_suppression_level(self, value: VeskNoiseSuppressionLevel) -> None:
        """Noise suppression level"""
    @property
    def gain_controller_version(self) -> VeskGainControllerVersion:
        """Gain controller version"""
    @gain_controller_version.setter
    def gain_controller_version(self, value: VeskGainControllerVersion) -> None:
        """Gain controller version"""

@final
class VeskNoiseSuppressionLevel:
    """Noise suppression level for APM. `None` disables noise suppression."""

    # The member named None is reached as getattr(VeskNoiseSuppressionLevel, "None").
    Low: ClassVar[VeskNoiseSuppressionLevel]
    Moderate: ClassVar[VeskNoiseSuppressionLevel]
    High: ClassVar[VeskNoiseSuppressionLevel]
    VeryHigh: ClassVar[VeskNoiseSuppressionLevel]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class VeskGainControllerVersion:
    """Gain controller version for APM. `None` disables automatic gain control."""

    # The member named None is reached as getattr(VeskGainControllerVersion, "None").
    V1: ClassVar[VeskGainControllerVersion]
    V2: ClassVar[VeskGainControllerVersion]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

class VeskViConfig:
    """Configuration for the Voice Isolation effect.

    The effect is based on DeepFilterNet: a neural network separates speech from background
    sound. The first effect loads the inference model; further effects share it."""

    def __init__(self, enabled: bool = True, attenuation_limit_db: float = 100.0) -> None:
        """Create a new voice isolation configuration.

        Args:
            enabled: Whether the effect is active
            attenuation_limit_db: Upper bound for how much background sound is attenuated, in dB"""
    enabled: bool
    """Whether the effect is active"""
    attenuation_limit_db: float
    """Upper bound for how much background sound is attenuated, in dB"""

@final
class VeskEffectType:
    """Type of an effect in the pipeline."""

    Vad: ClassVar[VeskEffectType]
    Apm: ClassVar[VeskEffectType]
    Vi: ClassVar[VeskEffectType]
    Custom: ClassVar[VeskEffectType]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class VeskTokenGenerator:
    """VESK token generator for creating authentication tokens.

    Creates JWT tokens for VESK room authentication. A generator is created from an
    existing access key or generates a new one.

    Security note: access keys are sensitive credentials. Never embed them in client
    code; generate tokens on a secure server only.

    Example:
        ```python
        generator = VeskTokenGenerator.from_access_key(access_key)
        # or: generator = VeskTokenGenerator.generate()
        token = generator.sign(json.dumps({
            "uid": "user1", "cid": "my-company", "rid": "room",
            "adr": "voice.example.com:4433", "aud": "sfu",
            "exp": int(time.time()) + 3600,
        }))
        ```"""

    @staticmethod
    def from_access_key(access_key: str) -> VeskTokenGenerator:
        """Create a new token generator from an existing access key.

        Args:
            access_key: A 44-character Base64 string containing the access key

        Raises:
            VeskError: If the access key is invalid or malformed"""
    @staticmethod
    def generate() -> VeskTokenGenerator:
        """Create a new token generator with a freshly generated access key.

        Raises:
            VeskError: If key generation fails"""
    def sign(self, payload: str) -> str:
        """Sign a token payload and return the complete JWT.

        Args:
            payload: The JSON claims to sign: "uid" (the user) and "rid" (the room, or a
                list of rooms), which every token needs; for a token that goes straight to a
                server, "cid" (the customer), "adr" (the server's host:port) and
                "aud": "sfu"; "exp" (the expiry, in Unix seconds)

        Returns:
            A complete JWT string that can be used for VESK room authentication"""
    @property
    def key_id(self) -> str:
        """Get the key ID.

        The key ID is embedded in generated tokens and identifies which public key verifies them."""
    @property
    def access_key(self) -> str:
        """Get the access key string.

        The access key is a 44-character Base64 string that should be kept secret."""
    @property
    def public_key(self) -> str:
        """Get the public key as a Base64-encoded string.

        Share the public key with the service operator to enable token verification."""

@final
class VeskCipher:
    """End-to-end encryption cipher for VESK rooms.

    Provides password-based encryption for voice datagrams, messages and peer user data. All peers
    must use the same password to communicate securely.

    A cipher instance serves one room. Pass it to `join_room()`; attaching it to a second room
    raises an error."""

    def __init__(self, password: str | bytes | None = None) -> None:
        """Create a new cipher instance.

        Args:
            password: Optional password as string or bytes. If None, encryption
                is disabled until set_password() is called."""
    def set_password(self, password: str | bytes | None) -> None:
        """Change the encryption password.

        Takes effect immediately for all subsequent data. When the cipher is already in a room, the
        own user data is re-encrypted and re-sent so peers can pick up the new key.

        Args:
            password: New password as string or bytes, or None to disable encryption"""
    def peer_status(self, peer_id: int) -> VeskCryptoPeerStatus:
        """Get the encryption status of a peer.

        Args:
            peer_id: The peer's ID

        Returns:
            VeskCryptoPeerStatus indicating the peer's encryption state"""

@final
class VeskCryptoPeerStatus:
    """Encryption status of a peer in an encrypted room.

    Use this to determine whether communication with a specific peer is secure."""

    PasswordMismatch: ClassVar[VeskCryptoPeerStatus]
    """Peer is using a different password"""
    Unknown: ClassVar[VeskCryptoPeerStatus]
    """Encryption status not yet determined"""
    Unencrypted: ClassVar[VeskCryptoPeerStatus]
    """Peer is not using encryption"""
    Encrypted: ClassVar[VeskCryptoPeerStatus]
    """Peer is using the same password (secure)"""
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
