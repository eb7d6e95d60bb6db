// The built-in emoji picker: five categories in display order and the search
// words of the emoji (French and English, separated by blanks).
export interface EmojiCategory {
  id: string;
  tab: string;
  emoji: string[];
}

const split = (text: string) => text.split(" ");

export const EMOJI_CATEGORIES: EmojiCategory[] = [
  { id: "smileys", tab: "😀", emoji: split("😀 😃 😄 😁 😆 😅 🤣 😂 🙂 🙃 😉 😊 😇 🥰 😍 🤩 😘 😗 😚 😙 🥲 😋 😛 😜 🤪 😝 🤑 🤗 🤭 🤫 🤔 🤐 🤨 😐 😑 😶 😏 😒 🙄 😬") },
  { id: "gestures", tab: "👍", emoji: split("👍 👎 👌 🤌 🤏 ✌️ 🤞 🤟 🤘 🤙 👈 👉 👆 🖕 👇 ☝️ 👋 🤚 🖐️ ✋ 🖖 👏 🙌 👐 🤲 🤝 🙏 ✍️ 💪 🦾") },
  { id: "hearts", tab: "❤️", emoji: split("❤️ 🧡 💛 💚 💙 💜 🖤 🤍 🤎 💔 ❣️ 💕 💞 💓 💗 💖 💘 💝 💟 🔥 ✨ 💯 💥 💫 ⭐ 🌟 🎉 🎊") },
  { id: "fire", tab: "⚡", emoji: split("⚡ 🔥 💯 ✅ ❌ ⛔ 🚫 ⚠️ 🔴 🟠 🟡 🟢 🔵 🟣 ⚫ ⚪ 🟤 🆗 🆕 🆒 🔝 ➡️ ⬅️ ⬆️ ⬇️ ↩️ ↪️ 🎯 🏆 🥇 🥈 🥉") },
  { id: "gaming", tab: "🎮", emoji: split("🎮 🕹️ 🎲 🎯 ⚔️ 🛡️ 🏹 ⛏️ 🪓 🔨 🧱 🌳 🪵 💎 🪙 👑 🧙 🧚 🧛 🧝 🧞 🧟 🦄 🐉 🐲 👾 🤖 👻 💀 ☠️") },
];

export const EMOJI_KEYWORDS: Record<string, string> = {
  "😀": "sourire smile content heureux happy",
  "😃": "sourire smile joie joy",
  "😄": "sourire smile rire",
  "😁": "sourire grin dents",
  "😆": "rire laugh mdr lol content",
  "😅": "rire gene sweat ouf",
  "🤣": "mdr ptdr rofl rire laugh",
  "😂": "mdr lol rire larmes joy tears",
  "🙂": "sourire smile leger",
  "🙃": "envers upside ironie",
  "😉": "clin oeil wink",
  "😊": "timide blush content",
  "😇": "ange angel innocent",
  "🥰": "amour love coeurs",
  "😍": "amour love yeux coeur",
  "🤩": "etoiles star wow",
  "😘": "bisou kiss",
  "😋": "miam yum delicieux",
  "😛": "langue tongue",
  "😜": "langue clin wink blague",
  "🤪": "fou crazy zany",
  "🤗": "calin hug",
  "🤔": "reflechir think hmm",
  "🤫": "chut shh secret",
  "😐": "neutre neutral",
  "😏": "malin smirk",
  "🙄": "yeux roll lasse",
  "😬": "grimace oups",
  "👍": "pouce ok oui yes like",
  "👎": "pouce non no dislike",
  "👌": "ok parfait perfect",
  "✌️": "paix peace victoire",
  "🤞": "croise chance luck",
  "👋": "salut coucou hello wave",
  "👏": "bravo applaudir clap",
  "🙌": "hourra hooray",
  "🤝": "accord deal poignee",
  "🙏": "merci please priere thanks",
  "💪": "force muscle strong",
  "❤️": "coeur heart amour love rouge",
  "💔": "coeur brise broken",
  "🔥": "feu fire chaud hot",
  "✨": "etincelles sparkles",
  "💯": "cent parfait hundred",
  "🎉": "fete party bravo tada",
  "🎊": "fete confetti",
  "⭐": "etoile star",
  "⚡": "eclair lightning rapide",
  "✅": "oui valide check ok",
  "❌": "non croix cross no",
  "⚠️": "attention warning",
  "🏆": "trophee trophy victoire win",
  "🥇": "or gold premier first",
  "🎯": "cible target objectif",
  "🎮": "manette jeu game controller",
  "🕹️": "joystick arcade jeu",
  "🎲": "de dice hasard",
  "⚔️": "epees swords combat pvp",
  "🛡️": "bouclier shield defense",
  "🏹": "arc bow archer",
  "⛏️": "pioche pickaxe miner mine",
  "🪓": "hache axe bois",
  "🧱": "brique brick construire build",
  "🌳": "arbre tree foret",
  "💎": "diamant diamond",
  "👑": "couronne crown roi king",
  "🧙": "mage wizard sorcier",
  "🐉": "dragon",
  "👾": "alien monstre invader",
  "🤖": "robot bot",
  "👻": "fantome ghost",
  "💀": "crane skull mort dead",
};

/** Lower case without accents, trimmed: the search's comparison form. */
export function searchForm(text: string): string {
  return text.trim().toLowerCase().normalize("NFD").replace(/[\u0300-\u036f]/g, "");
}

/** Emoji whose keywords match, then emote codes that match. */
export function searchEmoji(query: string, emoteCodes: string[]): { emoji: string[]; emotes: string[] } {
  const q = searchForm(query);
  if (q === "") return { emoji: [], emotes: [] };
  const emoji = Object.entries(EMOJI_KEYWORDS)
    .filter(([, words]) => searchForm(words).includes(q))
    .map(([e]) => e);
  return { emoji, emotes: emoteCodes.filter((c) => c.includes(q)) };
}
