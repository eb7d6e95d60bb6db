// A real OAuth 2.0 server for the sign-in interop test: npm's oidc-provider
// with the launcher's public client (redirect tolvan://auth/callback, no
// client secret, PKCE S256 required, refresh tokens rotated), over https with
// the test PKI's chain for api.tolvan.test, listening on 127.0.0.1 only. The
// provider runs as published, configured only through its options: the
// pinned version takes a native client's private-use scheme redirection as it
// is. Beside the provider's own routes it serves what the test needs of a
// backend and of a browser:
//   GET  /api/v1/me        the bearer's account, 401 {"error":"invalid_token"}
//                          for an unknown, expired or rejected access token
//   POST /test/reject      every access token issued so far is refused from
//                          now on; the next token requests are held until
//                          `hold` 401s were answered (at most 5 s)
//   POST /test/browse      body: an authorization URL; a browser's visit
//                          (cookies, the sign-in page, consent) up to the
//                          redirection to the launcher: {"location": ...},
//                          or {"status", "body"} when the server stopped there
//   GET  /test/stats       {"code": n, "refresh": n, "errors": [...], "unauthorized": n}
// Environment: TOLVAN_FRONTEND_DIR (where node_modules is), TOLVAN_CLIENT_ID,
// TOLVAN_SCOPES (the client's scopes, space-separated), TOLVAN_TLS_CERT
// (presented chain, PEM), TOLVAN_TLS_KEY, TOLVAN_TLS_CA (the root, PEM),
// TOLVAN_HOST (the name the certificate holds). Prints one JSON line
// {"issuer": "https://<host>:<port>", "port": <port>} once listening; exits
// when its standard input closes.

import fs from "node:fs";
import https from "node:https";
import path from "node:path";
import { pathToFileURL } from "node:url";

// The provider's JOSE library reads the global Web Crypto object, which
// Debian's Node 18 keeps behind a flag.
if (!globalThis.crypto) globalThis.crypto = (await import("node:crypto")).webcrypto;

const frontend = process.env.TOLVAN_FRONTEND_DIR;
// The pinned provider calls URL.parse() and crypto.hash(), which Node has
// from 20.18 and 22 on; Debian 12's Node 18 lacks both. No release runs on
// Node 18 and takes tolvan://auth/callback unpatched (8.x refuses a
// private-use scheme that is not a reverse domain name), so on such a Node
// the server says why it cannot run, and the test is skipped with that.
const nodeCrypto = await import("node:crypto");
if (typeof URL.parse !== "function" || typeof nodeCrypto.hash !== "function") {
  const pinned = JSON.parse(fs.readFileSync(path.join(frontend, "node_modules/oidc-provider/package.json"), "utf8"));
  const why = `oidc-provider ${pinned.version} needs URL.parse and crypto.hash (Node 20.18 or 22), not in Node ${process.version}`;
  console.log(JSON.stringify({ unsupported: why }));
  process.exit(0);
}
const { default: Provider } = await import(
  pathToFileURL(path.join(frontend, "node_modules/oidc-provider/lib/index.js")).href
);

const clientId = process.env.TOLVAN_CLIENT_ID;
const clientScopes = (process.env.TOLVAN_SCOPES || "").split(/\s+/).filter(Boolean);
const redirectUri = "tolvan://auth/callback";
const account = { id: "usr_0001", handle: "ysolde", name: "Ysolde Varenne" };

const host = process.env.TOLVAN_HOST;
const caPem = fs.readFileSync(process.env.TOLVAN_TLS_CA, "utf8");
const stats = { code: 0, refresh: 0, errors: [], unauthorized: 0 };
const issued = new Set();
const rejected = new Set();
let hold = null; // { until: n401, deadline }

const server = https.createServer({
  cert: fs.readFileSync(process.env.TOLVAN_TLS_CERT, "utf8"),
  key: fs.readFileSync(process.env.TOLVAN_TLS_KEY, "utf8"),
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const port = server.address().port;
const issuer = `https://${host}:${port}`;

const provider = new Provider(issuer, {
  clients: [
    {
      client_id: clientId,
      application_type: "native",
      token_endpoint_auth_method: "none",
      redirect_uris: [redirectUri],
      grant_types: ["authorization_code", "refresh_token"],
      response_types: ["code"],
    },
  ],
  pkce: { required: () => true, methods: ["S256"] },
  rotateRefreshToken: true,
  // A native client keeps its session: a refresh token with every code.
  issueRefreshToken: async (ctx, client) => client.grantTypeAllowed("refresh_token"),
  scopes: ["openid", "offline_access", ...clientScopes],
  dynamicScopes: [/^launcher\.[a-z0-9_-]+\.[a-z0-9_-]+$/],
  features: { devInteractions: { enabled: false }, revocation: { enabled: true } },
  findAccount: async (ctx, id) => (id === account.id ? { accountId: id, claims: async () => ({ sub: id }) } : undefined),
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  cookies: { keys: ["interop-test-cookie-key"] },
  ttl: { AccessToken: 3600, AuthorizationCode: 60, RefreshToken: 86400, Interaction: 600, Session: 3600, Grant: 86400 },
});

provider.on("access_token.saved", (token) => issued.add(token.jti));
provider.on("grant.success", (ctx) => {
  if (ctx.oidc.params.grant_type === "refresh_token") stats.refresh++;
  else stats.code++;
});
provider.on("grant.error", (ctx, error) => {
  stats.errors.push(`${ctx.oidc?.params?.grant_type ?? "?"}: ${error.error} (${error.error_description})`);
});
provider.on("authorization.error", (ctx, error) => {
  stats.errors.push(`authorization: ${error.error} (${error.error_description})`);
});

const callback = provider.callback();

function json(res, status, body, headers = {}) {
  res.writeHead(status, { "content-type": "application/json", ...headers });
  res.end(JSON.stringify(body));
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    let text = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => (text += chunk));
    req.on("end", () => resolve(text));
    req.on("error", reject);
  });
}

async function me(req, res) {
  const auth = req.headers.authorization ?? "";
  const value = auth.startsWith("Bearer ") ? auth.slice(7) : "";
  const token = value ? await provider.AccessToken.find(value) : undefined;
  if (!token || token.isExpired || rejected.has(token.jti) || token.accountId !== account.id) {
    stats.unauthorized++;
    return json(res, 401, { error: "invalid_token" }, { "www-authenticate": 'Bearer error="invalid_token"' });
  }
  json(res, 200, account);
}

// Signs the account in and grants what the client asked, as a player's
// click on the sign-in and consent pages would.
async function interaction(req, res) {
  const details = await provider.interactionDetails(req, res);
  const grant = new provider.Grant({ accountId: account.id, clientId: details.params.client_id });
  if (details.params.scope) grant.addOIDCScope(details.params.scope);
  const grantId = await grant.save();
  await provider.interactionFinished(
    req,
    res,
    { login: { accountId: account.id }, consent: { grantId } },
    { mergeWithLastSubmission: false },
  );
}

// One GET to this server by its name, as a browser trusting the test root would.
function get(url, cookie) {
  return new Promise((resolve, reject) => {
    const request = https.request(
      {
        host: "127.0.0.1",
        port,
        path: url.pathname + url.search,
        servername: host,
        ca: caPem,
        headers: { host: url.host, ...(cookie ? { cookie } : {}) },
      },
      (res) => {
        let body = "";
        res.setEncoding("utf8");
        res.on("data", (chunk) => (body += chunk));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body }));
      },
    );
    request.on("error", reject);
    request.end();
  });
}

async function browse(start) {
  const jar = new Map();
  let current = new URL(start);
  for (let hop = 0; hop < 10; hop++) {
    if (current.origin !== issuer) return { status: 0, body: `left the server for ${current.origin}` };
    const cookie = [...jar].map(([name, value]) => `${name}=${value}`).join("; ");
    const res = await get(current, cookie);
    for (const line of res.headers["set-cookie"] ?? []) {
      const pair = line.split(";")[0];
      const eq = pair.indexOf("=");
      jar.set(pair.slice(0, eq).trim(), pair.slice(eq + 1));
    }
    const location = res.headers.location;
    if (res.status >= 300 && res.status < 400 && location) {
      if (location.startsWith(`${redirectUri}?`)) return { location };
      current = new URL(location, current);
      continue;
    }
    return { status: res.status, body: res.body.slice(0, 2000) };
  }
  return { status: 0, body: "too many redirections" };
}

async function waitForHold() {
  while (hold && stats.unauthorized < hold.until && Date.now() < hold.deadline)
    await new Promise((resolve) => setTimeout(resolve, 5));
  hold = null;
}

server.on("request", async (req, res) => {
  try {
    const url = new URL(req.url, issuer);
    if (url.pathname === "/api/v1/me") return await me(req, res);
    if (url.pathname.startsWith("/interaction/")) return await interaction(req, res);
    if (url.pathname === "/test/reject" && req.method === "POST") {
      for (const jti of issued) rejected.add(jti);
      const wanted = Number(url.searchParams.get("hold") ?? "0");
      hold = wanted > 0 ? { until: stats.unauthorized + wanted, deadline: Date.now() + 5000 } : null;
      return json(res, 200, { rejected: rejected.size });
    }
    if (url.pathname === "/test/browse" && req.method === "POST") return json(res, 200, await browse(await readBody(req)));
    if (url.pathname === "/test/stats") return json(res, 200, stats);
    if (url.pathname === "/token" && hold) await waitForHold();
    callback(req, res);
  } catch (error) {
    json(res, 500, { error: String(error?.stack ?? error) });
  }
});

process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
process.stdout.write(`${JSON.stringify({ issuer, port })}\n`);
