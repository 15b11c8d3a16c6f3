#!/usr/bin/python3
"""An exit point announces itself and a client's handshake finds a proxy and
the exit point: three driver nodes, a proxy, a client and an exit point (the
last two with the proxy as their first node). Client and proxy list the exit
point under its country; the client's Request comes back through the proxy
with the chain index the exit point chose, and the client sends its
CONNECTION Request to the proxy."""

import json
import re
import signal

import halvory_bed
from halvory_bed import Bed, wait_until
import unittest

LISTENING = r"\[WS\] Start listening: "
STOPPED = "[VPN] VPNConnectorManager::~VPNConnectorManager destruction finished."


def start(node, name, *extra):
    node.start("--login", name, "--password", name + " pw", "--registration", *extra, driver=True)
    node.wait_for_log(LISTENING)
    system, _ = re.findall(r"[0-9a-f]{40}", node.command("actors")[1])
    return system


def dump(node):
    return json.loads(node.command("dump")[1])


class VpnHandshake(unittest.TestCase):
    def test_exit_point_is_found_and_answers_with_a_chain_index(self):
        with Bed(halvory_bed.PROGRAM, nodes=3, country="United States") as bed:
            proxy, client, exit_point = bed.nodes
            client.settings["first_node"] = proxy.address
            exit_point.settings["first_node"] = proxy.address
            proxy_id = start(proxy, "proxy")
            client_id = start(client, "client")
            wait_until(lambda: "[WS] Start sync" in client.log(), 40, "the client to reach the proxy", client.tail)
            exit_id = start(exit_point, "exit", "--vpn-mode", "exit-point")
            self.assertIn("Enable VPN Exit Point", exit_point.log())
            self.assertNotIn("Enable VPN Exit Point", proxy.log())

            listed = f"[Driver] country_update United States {exit_id} true"
            for node in (client, proxy):
                node.wait_for_log(re.escape(listed), 40)
            for node in (proxy, client, exit_point):
                directory = dump(node)["directory"]
                self.assertNotIn(proxy_id, json.dumps(directory))
                self.assertNotIn(client_id, json.dumps(directory))
            self.assertEqual(dump(client)["directory"], {"United States": {exit_id: True}})

            client.command("handshake RANDOM 1 0-4")
            exit_point.wait_for_log(re.escape("[VPN] Request server 3 1 5 true 5"), 30)
            client.wait_for_log(re.escape("[VPN] SENDED VPN CONNECTION REQUEST " + proxy.address + " "), 30)
            # Before the watchdog purges them (10 s): the proxy's entry is
            # answered with 5, and 5 is reserved.
            state = dump(proxy)
            answered = [entry for entry in state["cache"] if entry["responded"]]
            self.assertEqual(len(answered), 1, state)
            self.assertEqual(answered[0]["chainIndex"], 5)
            self.assertEqual(answered[0]["requester"], client_id)
            self.assertEqual(answered[0]["nextActorID"], "")
            self.assertIn(5, state["reserved"])
            state = dump(client)
            self.assertTrue(state["clientInProcess"])
            self.assertEqual(sorted(state["route"]), sorted([exit_id, proxy_id]))
            proxy.wait_for_log(re.escape("[VPN] Achieved CONNECTION(Request), VPN type: PROXY"), 30)

            for node in (client, exit_point, proxy):
                self.assertEqual(node.stop(signal.SIGTERM), 0)
                self.assertIn(STOPPED, node.log())


if __name__ == "__main__":
    halvory_bed.main(300)
