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
    // Colours come from the design tokens (src/styles/tokens.css) as
    // var(--name); the colours of data and their defaults live in
    // src/ui/color.ts. Style sheets are held by scripts/check-colours.mjs.
    files: ["src/**"],
    ignores: ["src/ui/color.ts"],
    rules: {
      "no-restricted-syntax": [
        "error",
        ...["Literal", "TemplateElement"].flatMap((node) => {
          const text = node === "Literal" ? "value" : "value.raw";
          return [
            {
              selector: `${node}[${text}=/#[0-9a-fA-F]{3,8}\\b/]`,
              message: "A hex colour: name a token of src/styles/tokens.css, as var(--name).",
            },
            {
              selector: `${node}[${text}=/\\b(rgba?|hsla?|hwb|lab|lch|oklab|oklch)\\(/i]`,
              message: "A colour function: name a token of src/styles/tokens.css, as var(--name).",
            },
          ];
        }),
      ],
    },
  },
  {
    // Tests and benchmarks reach into the page's own globals and the fake
    // bridge's recorded calls, which have no types to name.
    files: ["tests/**", "bench/**"],
    rules: { "@typescript-eslint/no-explicit-any": "off" },
  },
);
