import { useQuery } from "@tanstack/react-query";
import { apiRequest } from "../api/client";
import { useAuthStore } from "./authStore";

export interface Me {
  avatar_url?: string | null;
}

/** The signed-in player's own account, as the service describes it. */
export function useMe() {
  const userId = useAuthStore((st) => st.session?.user_id ?? null);
  return useQuery({
    queryKey: ["me", userId],
    queryFn: () => apiRequest<Me>("/api/v1/me"),
    enabled: !!userId,
    staleTime: 5 * 60_000,
  });
}
