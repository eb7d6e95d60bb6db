// Backend client. Every request goes through the program's proxy commands,
// which add the credentials and check the path; the web view never talks to
// the service itself.
import { invoke } from "../bridge/bridge";
import { parseLauncherError, type ParsedError } from "../bridge/errors";
import { checkUploadSize, UPLOAD_LIMIT_BYTES } from "../bridge/sizes";

export interface Problem {
  type: string;
  title: string;
  status: number;
  detail?: string;
  /** Field errors of a refused request, by field name. */
  errors?: Record<string, unknown>;
}

export class ApiRequestError extends Error {
  readonly problem: Problem;
  readonly httpStatus: number;
  /** False when the answer carried no problem object and this one was made up here. */
  readonly fromService: boolean;
  constructor(problem: Problem, fromService = true) {
    super(problem.title);
    this.name = "ApiRequestError";
    this.problem = problem;
    this.httpStatus = problem.status;
    this.fromService = fromService;
  }
}

export type Query = Record<string, string | number | boolean | null | undefined>;

export interface RequestOptions {
  method?: string;
  query?: Query;
  body?: unknown;
}

export interface RawAnswer<T = unknown> {
  status?: number;
  ok: boolean;
  body?: T;
  transportError?: string;
  error?: ParsedError;
}

interface ProxyRawAnswer {
  status: number;
  ok: boolean;
  body_text: string;
}

export function withQuery(path: string, query?: Query): string {
  if (!query) return path;
  const parts: string[] = [];
  for (const [key, value] of Object.entries(query)) {
    if (value === null || value === undefined) continue;
    parts.push(`${encodeURIComponent(key)}=${encodeURIComponent(String(value))}`);
  }
  if (parts.length === 0) return path;
  return `${path}${path.includes("?") ? "&" : "?"}${parts.join("&")}`;
}

/** Encodes one id or name as a single path segment. */
export function seg(value: string): string {
  return encodeURIComponent(value);
}

function parseJson(text: string | null | undefined): unknown {
  if (!text) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export async function apiRequest<T = unknown>(path: string, opts: RequestOptions = {}): Promise<T> {
  return invoke<T>("api_request", {
    method: opts.method ?? "GET",
    path: withQuery(path, opts.query),
    body: opts.body === undefined ? null : opts.body,
  });
}

export async function apiRequestRaw<T = unknown>(path: string, opts: RequestOptions = {}): Promise<RawAnswer<T>> {
  try {
    const answer = await invoke<ProxyRawAnswer>("api_request_raw", {
      method: opts.method ?? "GET",
      path: withQuery(path, opts.query),
      body: opts.body === undefined ? null : JSON.stringify(opts.body),
    });
    return { status: answer.status, ok: answer.ok, body: parseJson(answer.body_text) as T | undefined };
  } catch (err) {
    const error = parseLauncherError(err);
    return { ok: false, transportError: error.detail ?? error.message, error };
  }
}

/** Standard base64, converting the bytes to characters in 32 KiB slices. */
export function bytesToBase64(bytes: Uint8Array): string {
  const chunk = 32768;
  let binary = "";
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode.apply(null, Array.from(bytes.subarray(i, i + chunk)));
  }
  return btoa(binary);
}

async function uploadThroughProxy(path: string, file: File): Promise<ProxyRawAnswer> {
  const b64 = bytesToBase64(new Uint8Array(await file.arrayBuffer()));
  return invoke<ProxyRawAnswer>("api_request_raw_upload", {
    path,
    b64,
    mime: file.type || "application/octet-stream",
    filename: file.name || "upload",
  });
}

export async function apiUpload<T = unknown>(
  path: string,
  file: File,
  fields: Array<[string, string]> = [],
): Promise<T> {
  const query: Query = {};
  for (const [k, v] of fields) query[k] = v;
  const answer = await uploadThroughProxy(withQuery(path, query), file);
  const body = parseJson(answer.body_text);
  if (!answer.ok) {
    if (isProblem(body)) throw new ApiRequestError(body);
    throw new ApiRequestError({ type: "about:blank", title: "Upload failed", status: answer.status }, false);
  }
  return body as T;
}

function isProblem(body: unknown): body is Problem {
  return !!body && typeof body === "object" && "title" in (body as object);
}

// Transport handed to the social core: its requests reach the program's proxy.
export interface SocialRequest {
  url: string;
  method: string;
  headers?: Record<string, string>;
  bodyText?: string | null;
  form?: FormData | null;
}

export interface SocialAnswer {
  status: number;
  ok: boolean;
  bodyText: string;
}

export async function socialTransport(req: SocialRequest): Promise<SocialAnswer> {
  if (req.form) {
    const file = req.form.get("file");
    if (!(file instanceof Blob)) return { status: 400, ok: false, bodyText: JSON.stringify({ message: "no file" }) };
    const named = file as File;
    if (named.size > UPLOAD_LIMIT_BYTES) {
      const message = checkUploadSize({ name: named.name ?? "fichier", size: named.size });
      return { status: 413, ok: false, bodyText: JSON.stringify({ error: "image_too_large", message }) };
    }
    const answer = await uploadThroughProxy(req.url, named);
    return { status: answer.status, ok: answer.ok, bodyText: answer.body_text };
  }
  const answer = await invoke<ProxyRawAnswer>("api_request_raw", {
    method: req.method,
    path: req.url,
    body: req.bodyText ?? null,
  });
  return { status: answer.status, ok: answer.ok, bodyText: answer.body_text };
}
