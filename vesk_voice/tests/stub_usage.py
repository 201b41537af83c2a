"""Uses of the module that only the stubs' types decide; checked by mypy (types.mypy), not run.

Each line is something a program does that the stubs once typed wrongly: the results of
joined(), the pool's __aenter__ and the streams' __anext__ are asyncio futures; the exception
is the module attribute VeskError, and there is no PyVeskError; dumps are typed dicts; the
pool's __aexit__ never swallows an exception, so a function may return inside `async with`;
`from vesk_voice import *` brings in the module's names.
"""
import asyncio
from typing import Any

import vesk_voice
from vesk_voice import *  # noqa: F403
from vesk_voice import VeskDecoder, VeskError, VeskRoom


async def uses(pool: vesk_voice.VeskConnectionPool, room: VeskRoom, decoder: VeskDecoder) -> None:
    joined: asyncio.Future[tuple[int, str, str]] = room.joined()
    joined.add_done_callback(lambda f: None)
    if not joined.done():
        joined.cancel()
    task = asyncio.ensure_future(room.joined())
    peer_id, room_id, customer = await task
    event: asyncio.Future[dict[str, Any]] = room.rpcs().__anext__()
    entered: asyncio.Future[vesk_voice.VeskConnectionPool] = pool.__aenter__()
    dump: dict[str, Any] = decoder.dump()
    try:
        await event
    except VeskError as exc:
        text: str = exc.args[0]
    vesk_voice.PyVeskError  # type: ignore[attr-defined]
    del peer_id, room_id, customer, entered, dump


async def peer_id_of(token: str) -> int:
    async with vesk_voice.VeskConnectionPool() as pool:
        room = pool.join_room("https://gateway.example.com", token=token)
        peer_id, _, _ = await room.joined()
        return peer_id


def star_imported() -> tuple[type[VeskCipher], str]:
    return VeskCipher, __version__
