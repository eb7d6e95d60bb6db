// The commit-message rules on messages that keep or break them:
//   node --test scripts/check-commits.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { problems } from "./check-commits.mjs";

const body = "\n\nWhy it changes, and what was measured.\n";

test("messages that keep the rules", () => {
  for (const message of [
    "content_root: list the source again before a resumed switch" + body,
    "bench, updater: read /proc status and the idle state in one place" + body,
    "net: bring back a pooled handle's defaults" + body,
    "store: seed the blob folder" +
      body +
      "\nhttps://example.invalid/a/very/long/address/that/cannot/be/wrapped/anywhere/at/all\n",
    "tests: quote what the tool printed" +
      body +
      "\n    an indented line of quoted output that runs well past the seventy-second column\n",
  ])
    assert.deepEqual(problems(message), [], message);
});

test("messages that break them", () => {
  const cases = [
    ["install: " + "x".repeat(70) + body, /subject of 79 characters/],
    ["Install the store" + body, /not shaped/],
    ["store: Keep the blob" + body, /lower-case verb/],
    ["store: removed the blob" + body, /"removed" is not the imperative/],
    ["store: adding a blob" + body, /"adding" is not the imperative/],
    ["store: keep the blob." + body, /ends with a period/],
    ["store: keep the blob\n", /no body/],
    ["store: keep the blob\nWhy.\nMore.\n", /no blank line/],
    [
      "store: keep the blob\n\n" + "word ".repeat(16) + "\n",
      /body line 3 of 80 columns/,
    ],
    // The words are put together here so that this file does not cite them itself.
    ["store: keep the blob\n\nAs " + ["Part", "6.103"].join(" ") + " asks.\n", /cites the design texts/],
  ];
  for (const [message, expected] of cases)
    assert.match(problems(message).join("; "), expected, message);
});
