"""VESK Python module: type stubs for the classes built so far."""

from typing import ClassVar, Final, final

__version__: Final[str]
__all__: list[str]

class PyVeskError(Exception):
    """Every error of the system's own; its single argument is the error's text."""

VeskError = PyVeskError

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

    Creates JWT tokens for VESK room authentication, from an existing access key or a newly
    generated one. Access keys are sensitive credentials: never embed them in client code;
    generate tokens on a secure server only."""

    @staticmethod
    def from_access_key(access_key: str) -> VeskTokenGenerator:
        """Create a new token generator from an existing access key."""
    @staticmethod
    def generate() -> VeskTokenGenerator:
        """Create a new token generator with a freshly generated access key."""
    def sign(self, payload: str) -> str:
        """Sign a token payload and return the complete JWT."""
    @property
    def key_id(self) -> str:
        """Get the key ID."""
    @property
    def access_key(self) -> str:
        """Get the access key string."""
    @property
    def public_key(self) -> str:
        """Get the public key as a Base64-encoded string."""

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
