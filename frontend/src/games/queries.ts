import { useQuery } from "@tanstack/react-query";
import { apiRequest, seg } from "../api/client";
import { ipc } from "../bridge/ipc";
import { toBranch, type BackendBranch } from "./branches";

export function useBranches(slug: string) {
  return useQuery({
    queryKey: ["branches", slug],
    queryFn: async () =>
      ((await apiRequest<{ data?: BackendBranch[] }>(`/api/v1/games/${seg(slug)}/branches`))?.data ?? []).map(toBranch),
  });
}

export function useBranchLatest(slug: string, channel: string, enabled: boolean) {
  return useQuery({
    queryKey: ["branchLatest", slug, channel],
    queryFn: async () =>
      (
        await apiRequest<{ data?: { version?: string; changelog_url?: string | null } }>(
          `/api/v1/games/${seg(slug)}/branches/${seg(channel)}/latest`,
        )
      )?.data ?? null,
    staleTime: 300_000,
    enabled,
  });
}

export function useRamBudget() {
  return useQuery({
    queryKey: ["system-ram-budget"],
    queryFn: () => ipc.systemRamBudget(),
    staleTime: Infinity,
    gcTime: Infinity,
  });
}
