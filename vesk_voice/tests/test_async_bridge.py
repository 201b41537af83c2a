"""The async bridge, the event queues and the join-result watch, fed from C++ threads through
the test-only probe (as the pool thread will feed a room's queues)."""
import asyncio
import gc
import json
import os
import subprocess
import sys
import textwrap
import unittest

import _vesk_probe as probe


def texts(n, start=0):
    return [json.dumps({"E": {"n": i}}) for i in range(start, start + n)]


def numbers(items):
    return [item["E"]["n"] for item in items]


class QueueTest(unittest.IsolatedAsyncioTestCase):
    async def test_items_queued_before_waiting_come_in_order(self):
        q = probe.Queue()
        q.push(texts(3))
        self.assertEqual(numbers([await q.next() for _ in range(3)]), [0, 1, 2])
        self.assertEqual(q.size, 0)

    async def test_a_waiting_next_is_woken_by_a_push_from_another_thread(self):
        q = probe.Queue()
        pending = asyncio.ensure_future(q.next())
        await asyncio.sleep(0)
        self.assertFalse(pending.done())
        q.push(texts(1))
        self.assertEqual(await asyncio.wait_for(pending, 10), {"E": {"n": 0}})

    async def test_event_texts_become_dicts_with_sorted_keys(self):
        q = probe.Queue()
        q.push(['{"PeerJoined":{"user_data":{"b":1,"a":[true,null,1.5,-2]},"peer_id":7}}'])
        item = await q.next()
        self.assertEqual(item, {"PeerJoined": {"peer_id": 7, "user_data": {"a": [True, None, 1.5, -2], "b": 1}}})
        self.assertEqual(list(item["PeerJoined"]), ["peer_id", "user_data"])

    async def test_text_that_is_not_json_fails_one_item_only(self):
        q = probe.Queue()
        q.push(["not json", "[" * 100000, texts(1)[0]])
        for _ in range(2):
            with self.assertRaises(Exception) as caught:
                await q.next()
            self.assertEqual(type(caught.exception).__name__, "PyVeskError")
            self.assertTrue(caught.exception.args[0].startswith("invalid rpc format: "),
                            caught.exception.args)
        self.assertEqual(await q.next(), {"E": {"n": 0}})

    async def test_waiters_are_served_first_come_first_served(self):
        q = probe.Queue()
        waiters = [asyncio.ensure_future(q.next()) for _ in range(5)]
        await asyncio.sleep(0)
        q.push(texts(5))
        self.assertEqual(numbers(await asyncio.wait_for(asyncio.gather(*waiters), 10)),
                         [0, 1, 2, 3, 4])

    async def test_two_iterators_split_one_queue(self):
        q = probe.Queue()
        got = [[], []]

        async def consume(i):
            async for item in q:
                got[i].append(item["E"]["n"])
                await asyncio.sleep(0)  # a ready item does not yield: let the other one in
        tasks = [asyncio.create_task(consume(0)), asyncio.create_task(consume(1))]
        q.feed(texts(2000), 0)
        await asyncio.to_thread(q.join)
        q.close()
        await asyncio.wait_for(asyncio.gather(*tasks), 30)
        self.assertTrue(got[0] and got[1])
        self.assertEqual(sorted(got[0] + got[1]), list(range(2000)))
        self.assertEqual(got[0], sorted(got[0]))

    async def test_cancelled_wait_leaves_the_item_queued(self):
        q = probe.Queue()
        with self.assertRaises(asyncio.TimeoutError):
            await asyncio.wait_for(q.next(), 0.05)
        q.push(texts(1))
        self.assertEqual(q.size, 1)  # nobody waits any more: it stays queued
        self.assertEqual(await q.next(), {"E": {"n": 0}})

    async def test_no_item_is_lost_to_futures_cancelled_while_items_arrive(self):
        q = probe.Queue()
        q.feed(texts(3000), 5)
        received = []
        loop = asyncio.get_running_loop()
        deadline = loop.time() + 120
        while len(received) < 3000 and loop.time() < deadline:
            future = q.next()
            await asyncio.wait({future}, timeout=0.0005)
            # Cancelling races the delivery: a future completed meanwhile keeps its item, and
            # an item on its way to a cancelled one must come back to the queue.
            if not future.cancel():
                received.append(future.result())
        await asyncio.to_thread(q.join)
        # Nothing lost, nothing twice. An item that comes back from a cancelled future goes to
        # the head of the queue, after items that were handed out meanwhile.
        self.assertEqual(sorted(numbers(received)), list(range(3000)))

    async def test_closed_and_empty_ends_iteration(self):
        q = probe.Queue()
        waiting = asyncio.ensure_future(q.next())
        await asyncio.sleep(0)
        q.push(texts(2))
        q.close()
        self.assertEqual(await waiting, {"E": {"n": 0}})
        self.assertEqual([item async for item in q], [{"E": {"n": 1}}])
        with self.assertRaises(StopAsyncIteration):
            await q.next()

    async def test_close_wakes_waiters_with_stop(self):
        q = probe.Queue()
        waiters = [asyncio.ensure_future(q.next()) for _ in range(3)]
        await asyncio.sleep(0)
        q.close()
        for w in waiters:
            with self.assertRaises(StopAsyncIteration):
                await asyncio.wait_for(w, 10)

    async def test_results_run_in_the_callers_context(self):
        import contextvars
        var = contextvars.ContextVar("var", default="unset")
        q = probe.Queue()
        var.set("caller")
        pending = q.next()
        seen = []
        pending.add_done_callback(lambda f: seen.append(var.get()))
        q.push(texts(1))
        await asyncio.wait_for(pending, 10)
        await asyncio.sleep(0)
        self.assertEqual(seen, ["caller"])

    async def test_no_reference_leak(self):
        q = probe.Queue()
        loop = asyncio.get_running_loop()

        async def round_():
            for start in range(0, 300, 100):
                waiting = [asyncio.ensure_future(q.next()) for _ in range(100)]
                await asyncio.sleep(0)
                q.push(texts(100, start))
                await asyncio.wait_for(asyncio.gather(*waiting), 10)
            for _ in range(100):
                with self.assertRaises(asyncio.TimeoutError):
                    await asyncio.wait_for(q.next(), 0)
        await round_()
        gc.collect()
        base = sys.getrefcount(loop), len(gc.get_objects())
        for _ in range(3):
            await round_()
        gc.collect()
        self.assertEqual(sys.getrefcount(loop), base[0])
        self.assertLess(len(gc.get_objects()) - base[1], 50)


class NoReaderLoop(asyncio.SelectorEventLoop):
    """A loop that cannot watch descriptors, as some third-party loops cannot."""

    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


class QueueOnLoopWithoutReadersTest(QueueTest):
    """The same queue behaviour when completions cannot go straight to the loop."""
    loop_factory = NoReaderLoop


class NoLoopTest(unittest.TestCase):
    def test_awaitables_need_a_running_loop(self):
        q, w = probe.Queue(), probe.JoinWatch()
        q.push(texts(1))
        for call in (q.next, w.joined):
            with self.assertRaisesRegex(RuntimeError, "no running event loop"):
                call()
        self.assertEqual(q.size, 1)

    def test_an_item_for_a_closed_loop_is_kept(self):
        q = probe.Queue()

        async def leave_a_waiter():
            asyncio.ensure_future(q.next())
            await asyncio.sleep(0)
        asyncio.run(leave_a_waiter())  # the loop closes with the waiter pending
        q.push(texts(1))

        async def take():
            return await asyncio.wait_for(q.next(), 10)
        # The bridge could not deliver to the closed loop: the item went back to the queue.
        for _ in range(100):
            if q.size == 1:
                break
            asyncio.run(asyncio.sleep(0.01))
        self.assertEqual(asyncio.run(take()), {"E": {"n": 0}})

    def test_items_for_a_closed_loop_come_back_in_order(self):
        q = probe.Queue()

        async def leave_waiters():
            for _ in range(3):
                asyncio.ensure_future(q.next())
            await asyncio.sleep(0)
        loop = asyncio.new_event_loop()
        loop.run_until_complete(leave_waiters())
        loop.close()  # kept alive: closed, not collected
        q.push(texts(4))

        async def take(n):
            return [await asyncio.wait_for(q.next(), 10) for _ in range(n)]
        self.assertEqual(numbers(asyncio.run(take(4))), [0, 1, 2, 3])
        del loop

    def test_closed_loops_kept_referenced_give_back_their_eventfds(self):
        def eventfds():
            count = 0
            for fd in os.listdir("/proc/self/fd"):
                try:
                    count += os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:[eventfd]"
                except OSError:  # the descriptor listdir itself used
                    pass
            return count

        q = probe.Queue()

        async def wait_for_one():
            waiting = asyncio.ensure_future(q.next())
            await asyncio.sleep(0)
            q.push(texts(1))  # through the loop's doorbell
            return await asyncio.wait_for(waiting, 10)
        before = eventfds()
        loops = []
        for _ in range(300):
            loop = asyncio.new_event_loop()
            self.assertEqual(loop.run_until_complete(wait_for_one()), {"E": {"n": 0}})
            loop.close()
            loops.append(loop)  # closed, idle, still referenced
        self.assertLessEqual(eventfds() - before, 2)
        del loops


JOINED = (7, "r1", "acme")  # what the room client reads from a "Joined" event


class JoinWatchTest(unittest.IsolatedAsyncioTestCase):
    async def test_joined_event_resolves_waiting_and_later_calls(self):
        w = probe.JoinWatch()
        waiting = asyncio.ensure_future(w.joined())
        await asyncio.sleep(0)
        w.status(0, "initial connect")  # joining: still pending
        w.status(1, "")                 # joined status alone changes nothing
        await asyncio.sleep(0.01)
        self.assertFalse(waiting.done())
        w.joined_event(*JOINED)
        self.assertEqual(await asyncio.wait_for(waiting, 10), (7, "r1", "acme"))
        self.assertEqual(await w.joined(), (7, "r1", "acme"))
        self.assertEqual(await w.joined(), (7, "r1", "acme"))

    async def test_reconnect_makes_joined_wait_for_the_next_join(self):
        w = probe.JoinWatch()
        w.joined_event(*JOINED)
        self.assertEqual(await w.joined(), (7, "r1", "acme"))
        w.status(0, "connection lost")
        waiting = asyncio.ensure_future(w.joined())
        await asyncio.sleep(0.01)
        self.assertFalse(waiting.done())
        w.joined_event(8, "r1", "acme")
        self.assertEqual(await asyncio.wait_for(waiting, 10), (8, "r1", "acme"))

    async def test_closed_status_fails_with_its_reason(self):
        cases = [("kicked", "failed to join room: kicked"), ("", "failed to join room: room closed")]
        for reason, message in cases:
            with self.subTest(reason=reason):
                w = probe.JoinWatch()
                waiting = asyncio.ensure_future(w.joined())
                await asyncio.sleep(0)
                text = w.status(2, reason)
                self.assertEqual(json.loads(text),
                                 {"RoomStatusChanged": {"message": reason, "status": "closed"}})
                for pending in (waiting, w.joined()):
                    with self.assertRaises(Exception) as caught:
                        await asyncio.wait_for(pending, 10)
                    self.assertEqual(type(caught.exception).__name__, "PyVeskError")
                    self.assertEqual(caught.exception.args, (message,))

    async def test_sender_gone_while_pending(self):
        w = probe.JoinWatch()
        waiting = asyncio.ensure_future(w.joined())
        await asyncio.sleep(0)
        w.close()
        with self.assertRaises(Exception) as caught:
            await asyncio.wait_for(waiting, 10)
        self.assertEqual(caught.exception.args, ("room has been closed",))

    async def test_status_text_is_compact_with_sorted_keys(self):
        w = probe.JoinWatch()
        self.assertEqual(w.status(0, "connection lost"),
                         '{"RoomStatusChanged":{"message":"connection lost","status":"joining"}}')

    async def test_cancelled_wait_is_withdrawn(self):
        w = probe.JoinWatch()
        with self.assertRaises(asyncio.TimeoutError):
            await asyncio.wait_for(w.joined(), 0.01)
        w.joined_event(*JOINED)
        self.assertEqual(await w.joined(), (7, "r1", "acme"))


class ExitTest(unittest.TestCase):
    def test_exit_with_waiters_and_a_feeding_thread(self):
        code = textwrap.dedent("""
            import asyncio, json
            import _vesk_probe as probe
            q, w = probe.Queue(), probe.JoinWatch()
            async def main():
                for _ in range(10):
                    asyncio.ensure_future(q.next())
                asyncio.ensure_future(w.joined())
                await asyncio.sleep(0)
                q.feed([json.dumps({"E": i}) for i in range(20000)], 10)
                await asyncio.sleep(0.05)
            asyncio.run(main())
            print("done")
        """)
        child = subprocess.run([sys.executable, "-c", code], env=os.environ, capture_output=True,
                               text=True, timeout=60)
        self.assertEqual(child.returncode, 0, child.stderr[-2000:])
        self.assertEqual(child.stdout.strip(), "done")


if __name__ == "__main__":
    unittest.main()
