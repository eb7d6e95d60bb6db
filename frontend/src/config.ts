// Build-time settings of the service. The desktop build needs none of them:
// the program holds the service address and the sign-in settings.
export const SERVICE_HOST: string = import.meta.env.VITE_SERVICE_HOST ?? "tolvan.app";
export const SERVICE_WEB: string = `https://${SERVICE_HOST}`;
export const SIGN_IN_TENANTS_TEXT = "vellmoor:stable,quorral:stable";

export const serviceUrls = {
  register: `${SERVICE_WEB}/register`,
  support: `${SERVICE_WEB}/support`,
  accountProfiles: `${SERVICE_WEB}/account/profiles`,
  userPage: (handle: string) => `${SERVICE_WEB}/u/${encodeURIComponent(handle)}`,
  home: SERVICE_WEB,
  download: `${SERVICE_WEB}/download`,
};

// Game servers of the first tenant live under this domain ("hub.<domain>"
// reads "Vellmoor Hub"); the program's own copy is TOLVAN_FIRST_TENANT_DOMAIN.
export const SERVER_DOMAIN_SUFFIXES: Record<string, string> = {
  vellmoor: import.meta.env.VITE_FIRST_TENANT_DOMAIN ?? "vellmoor.test",
};

// Links to these web domains (and their sub-domains) open without a warning
// when the service's own list cannot be read.
export const BUILT_IN_TRUSTED_SUFFIXES: string[] = [
  SERVICE_HOST,
  import.meta.env.VITE_FIRST_TENANT_WEB ?? "vellmoor.test",
  import.meta.env.VITE_SECOND_TENANT_WEB ?? "quorral.test",
];
