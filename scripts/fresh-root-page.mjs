#!/usr/bin/env node
// Sends one request to a dev launcher's control socket and prints its answer
// line ("ok <JSON>" or "err ..."): `eval <script>` runs the script in the page.
//   node scripts/fresh-root-page.mjs <socket> <script>
import net from "node:net";

const [socket, script] = process.argv.slice(2);
const connection = net.createConnection(socket);
let reply = "";
const timer = setTimeout(() => {
  connection.destroy();
  process.exit(1);
}, 10_000);
connection.on("connect", () => connection.write(`eval ${script.replace(/\n/g, " ")}\n`));
connection.on("data", (chunk) => {
  reply += chunk;
  if (reply.endsWith("\n")) {
    clearTimeout(timer);
    console.log(reply.slice(0, -1));
    connection.end();
  }
});
connection.on("error", () => process.exit(1));
