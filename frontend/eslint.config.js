// The front end's lint: TypeScript's recommended rules and the rules of
// hooks. Layout is prettier's (scripts/check-format.sh), not the linter's.
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  ...tseslint.configs.recommended,
  {
    plugins: { "react-hooks": reactHooks },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      ...reactHooks.configs.recommended.rules,
      // `{ [id]: _gone, ...rest }` is how an entry leaves a record.
      "@typescript-eslint/no-unused-vars": ["error", { ignoreRestSiblings: true }],
    },
  },
  {
    // Tests and benchmarks reach into the page's own globals and the fake
    // bridge's recorded calls, which have no types to name.
    files: ["tests/**", "bench/**"],
    rules: { "@typescript-eslint/no-explicit-any": "off" },
  },
);
