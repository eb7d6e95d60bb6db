// The page's menus, on Radix's menus: roles, typeahead, placement inside the
// window and the focus given back come from them. What this adds is ours:
// focus starts on an item, Tab closes like Escape, a click that no pointer
// made opens a button's menu, and an item that opens a dialog leaves the
// focus to the dialog, which gives it back to the menu's button.
import {
  createContext,
  forwardRef,
  useCallback,
  useContext,
  useEffect,
  useRef,
  useState,
  type KeyboardEvent,
  type MouseEvent,
  type ReactNode,
  type RefObject,
} from "react";
import * as Dropdown from "@radix-ui/react-dropdown-menu";
import * as Pointer from "@radix-ui/react-context-menu";
import { noteMenuOpener, setMenuOpener } from "./focusTrap";

/** Gap between the button and its menu, and the margin kept inside the window. */
export const MENU_GAP = 6;
export const MENU_MARGIN = 8;

type Kit = typeof Dropdown | typeof Pointer;

interface Root {
  kit: Kit;
  open: boolean;
  setOpen: (open: boolean) => void;
  /** The button of a menu that has one. */
  button: RefObject<HTMLElement>;
}

const RootContext = createContext<Root | null>(null);

function useRoot(): Root {
  const root = useContext(RootContext);
  if (!root) throw new Error("a menu part outside its menu");
  return root;
}

function useOpen(open: boolean | undefined, onOpenChange: ((open: boolean) => void) | undefined) {
  const [own, setOwn] = useState(false);
  const shown = open ?? own;
  const setOpen = (next: boolean) => {
    setOwn(next);
    onOpenChange?.(next);
  };
  return [shown, setOpen] as const;
}

interface RootProps {
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  children: ReactNode;
}

/** A menu opened by its button (`MenuButton`). The page stays live around it. */
export function Menu({ open, onOpenChange, children }: RootProps) {
  const [shown, setOpen] = useOpen(open, onOpenChange);
  const button = useRef<HTMLElement>(null);
  return (
    <Dropdown.Root open={shown} onOpenChange={setOpen} modal={false}>
      <RootContext.Provider value={{ kit: Dropdown, open: shown, setOpen, button }}>{children}</RootContext.Provider>
    </Dropdown.Root>
  );
}

/** A menu opened at the pointer by a right-click on its area (`MenuArea`), or by the keyboard's menu key. */
export function PointerMenu({ open, onOpenChange, children }: RootProps) {
  const [shown, setOpen] = useOpen(open, onOpenChange);
  const button = useRef<HTMLElement>(null);
  return (
    <Pointer.Root open={shown} onOpenChange={setOpen} modal={false}>
      <RootContext.Provider value={{ kit: Pointer, open: shown, setOpen, button }}>{children}</RootContext.Provider>
    </Pointer.Root>
  );
}

/**
 * The button of a `Menu`, as its only child. Radix opens a menu on the press
 * itself; a click that no press came before (a script, assistive technology)
 * opens or closes it too.
 */
export const MenuButton = forwardRef<HTMLButtonElement, { children: ReactNode }>(function MenuButton(
  { children, ...slot },
  ref,
) {
  const root = useRoot();
  const pressed = useRef(false);
  return (
    <Dropdown.Trigger
      asChild
      {...slot}
      ref={(el) => {
        (root.button as { current: HTMLElement | null }).current = el;
        if (typeof ref === "function") ref(el);
        else if (ref) ref.current = el;
      }}
      onPointerDown={() => (pressed.current = true)}
      onClick={(e: MouseEvent) => {
        const fromPress = pressed.current && e.detail > 0;
        pressed.current = false;
        if (!fromPress) root.setOpen(!root.open);
      }}
    >
      {children}
    </Dropdown.Trigger>
  );
});

/** The area of a `PointerMenu`, as its only child. */
export function MenuArea({ children }: { children: ReactNode }) {
  return <Pointer.Trigger asChild>{children}</Pointer.Trigger>;
}

const ITEMS = "[role^=menuitem]:not([data-disabled])";

/** The next item from `at` for a side arrow, around the row, or null when the key is not one. */
export function rowStep(count: number, at: number, key: string): number | null {
  if (count === 0) return null;
  if (key === "ArrowRight") return at < 0 ? 0 : (at + 1) % count;
  if (key === "ArrowLeft") return at < 0 ? count - 1 : (at - 1 + count) % count;
  return null;
}

export interface MenuContentProps {
  /** The menu's name, when no label id names it. */
  label?: string;
  labelledBy?: string;
  className?: string;
  /** Beside a button: which side of it, and how the menu lines up with it. */
  side?: "top" | "bottom" | "left" | "right";
  align?: "start" | "center" | "end";
  sideOffset?: number;
  /** A row of items: the side arrows move between them too. */
  orientation?: "vertical" | "horizontal";
  /** A selector of the button's ancestor the menu stays inside, besides the window. */
  within?: string;
  children: ReactNode;
}

/**
 * The list of a `Menu` or a `PointerMenu`. Focus goes to the checked item,
 * else the first; the arrows, Home and End move around the list; Escape and
 * Tab close it from the moment it holds the focus and give focus back to
 * what opened it, unless an item gave focus somewhere of its own (the dialog
 * it opened, the composer).
 */
export function MenuContent({
  label,
  labelledBy,
  className,
  side = "bottom",
  align = "start",
  sideOffset = MENU_GAP,
  orientation = "vertical",
  within,
  children,
}: MenuContentProps) {
  const root = useRoot();
  const box = useRef<HTMLDivElement | null>(null);
  const opener = useRef<HTMLElement | null>(null);
  const outside = useRef(false);
  const Kit = root.kit;
  const boundary = within && root.open ? root.button.current?.closest(within) : null;
  const button = root.button;
  // What opened the menu (its button, else what had focus), read as the list
  // is attached, before focus moves into it: a dialog that an item opens
  // gives focus back there.
  const attach = useCallback(
    (menu: HTMLDivElement | null) => {
      box.current = menu;
      if (!menu) {
        // A dialog the chosen item opens once the list is gone finds focus on the body.
        noteMenuOpener(opener.current);
        return;
      }
      const active = document.activeElement;
      opener.current =
        button.current ??
        (active instanceof HTMLElement && active !== document.body && !menu.contains(active) ? active : null);
      setMenuOpener(menu, opener.current);
    },
    [button],
  );
  const placement = Kit === Dropdown ? { side, align, sideOffset, collisionBoundary: boundary ?? undefined } : {};
  return (
    <Kit.Portal>
      <Kit.Content
        ref={attach}
        className={className}
        aria-label={label}
        aria-labelledby={labelledBy}
        aria-orientation={orientation}
        loop
        collisionPadding={MENU_MARGIN}
        // The menu gives focus back itself; the page's keeper leaves it alone.
        data-own-focus=""
        {...placement}
        onInteractOutside={() => (outside.current = true)}
        onCloseAutoFocus={(e: Event) => {
          const at = document.activeElement;
          const taken = at && at !== document.body && at.isConnected && !at.closest("[inert]");
          if (taken) e.preventDefault();
          else if (Kit === Pointer) {
            // Radix gives it to what had focus at the opening, which is the item we focused.
            e.preventDefault();
            if (!outside.current) opener.current?.focus({ preventScroll: true });
          }
          outside.current = false;
        }}
        onKeyDown={(e: KeyboardEvent<HTMLDivElement>) => {
          if (e.key === "Escape" || e.key === "Tab") {
            // The menu's keys stay with it: nothing behind it closes or moves.
            e.stopPropagation();
            // Radix wires a layer's Escape a render after the layer shows, a
            // task later (longer under load, input going first), and a
            // tooltip closing as focus enters the menu opens that gap: an
            // Escape no layer took closes the menu here.
            const unheard = e.key === "Escape" && !e.defaultPrevented && e.currentTarget.contains(e.target as Node);
            if (e.key === "Tab" || unheard) {
              e.preventDefault();
              root.setOpen(false);
            }
            return;
          }
          if (orientation !== "horizontal") return;
          const items = Array.from(e.currentTarget.querySelectorAll<HTMLElement>(ITEMS));
          const next = rowStep(items.length, items.indexOf(document.activeElement as HTMLElement), e.key);
          if (next === null) return;
          e.preventDefault();
          items[next].focus({ preventScroll: true });
        }}
      >
        <FirstFocus box={box} />
        {children}
      </Kit.Content>
    </Kit.Portal>
  );
}

/**
 * As the menu mounts, focus goes to the checked item, else the first. Radix
 * leaves focus where it is once it is inside the menu.
 */
function FirstFocus({ box }: { box: RefObject<HTMLElement> }) {
  useEffect(() => {
    const menu = box.current;
    if (!menu) return;
    const first =
      menu.querySelector<HTMLElement>(`${ITEMS}[aria-checked=true]`) ?? menu.querySelector<HTMLElement>(ITEMS);
    (first ?? menu).focus({ preventScroll: true });
  }, [box]);
  return null;
}

type ItemProps = Dropdown.DropdownMenuItemProps;

/** An item: choosing it closes the menu, then `onSelect` runs. */
export const MenuItem = forwardRef<HTMLDivElement, ItemProps>(function MenuItem(props, ref) {
  const Kit = useRoot().kit;
  return <Kit.Item ref={ref} {...props} />;
});

export function MenuRadioGroup(props: Dropdown.DropdownMenuRadioGroupProps) {
  const Kit = useRoot().kit;
  return <Kit.RadioGroup {...props} />;
}

export function MenuRadioItem(props: Dropdown.DropdownMenuRadioItemProps) {
  const Kit = useRoot().kit;
  return <Kit.RadioItem {...props} />;
}

/** Drawn inside a radio item while it is the chosen one. */
export function MenuItemIndicator(props: Dropdown.DropdownMenuItemIndicatorProps) {
  const Kit = useRoot().kit;
  return <Kit.ItemIndicator {...props} />;
}

export function MenuSeparator(props: Dropdown.DropdownMenuSeparatorProps) {
  const Kit = useRoot().kit;
  return <Kit.Separator {...props} />;
}

export function MenuLabel(props: Dropdown.DropdownMenuLabelProps) {
  const Kit = useRoot().kit;
  return <Kit.Label {...props} />;
}
