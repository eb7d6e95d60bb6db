package tolvan.testgame;

import java.io.IOException;
import java.io.OutputStreamWriter;
import java.io.PrintStream;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.text.SimpleDateFormat;
import java.util.ArrayList;
import java.util.Date;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

/**
 * A stand-in game for the launcher's tests and the demo backend's builds.
 *
 * It writes what it received (arguments, JVM arguments and its heap limit,
 * system properties, working folder, class path) to a JSON report, prints
 * lines on both output streams and then behaves as told. The behaviour is
 * read from the system property "testgame.mode", else the environment
 * variable TESTGAME_MODE, as a comma separated list of steps run in order:
 *
 *   exit:N        exit with code N (the default end is exit:0)
 *   crash         throw an uncaught exception from the main thread
 *   crash-report  write crash-reports/crash-<time>-client.txt
 *   stay          stay alive until killed
 *   sleep:MS      wait MS milliseconds
 *   nonewline:N   print N bytes on stdout without any line end
 *   lines:N       print N numbered lines on stdout
 *   window        open a small titled window when a display is set, then stay;
 *                 closing the window ends the game with code 0, as a player
 *                 quitting a game does
 *
 * The report goes to the property "testgame.report", else TESTGAME_REPORT,
 * else "testgame-report.json" in the working folder.
 */
public final class TestGame {
    public static final String WINDOW_TITLE = "Tolvan Test Game";

    private TestGame() {}

    public static void main(String[] args) throws Exception {
        PrintStream out = new PrintStream(System.out, true, StandardCharsets.UTF_8);
        PrintStream err = new PrintStream(System.err, true, StandardCharsets.UTF_8);
        writeReport(args);

        out.println("testgame: démarrage — ünïcødé ✓ 日本語");
        out.println("testgame: args=" + args.length);
        err.println("testgame: sortie d'erreur — ça marche");

        String mode = setting("testgame.mode", "TESTGAME_MODE", "exit:0");
        for (String step : mode.split(",")) {
            step = step.trim();
            if (step.isEmpty()) continue;
            String name = step;
            String value = "";
            int colon = step.indexOf(':');
            if (colon >= 0) {
                name = step.substring(0, colon);
                value = step.substring(colon + 1);
            }
            switch (name) {
                case "exit":
                    out.flush();
                    err.flush();
                    System.exit(Integer.parseInt(value));
                    return;
                case "crash":
                    throw new IllegalStateException("testgame: crash demandé");
                case "crash-report":
                    writeCrashReport();
                    break;
                case "stay":
                    out.println("testgame: reste en vie");
                    Thread.sleep(Long.MAX_VALUE);
                    break;
                case "sleep":
                    Thread.sleep(Long.parseLong(value));
                    break;
                case "nonewline": {
                    int count = Integer.parseInt(value);
                    byte[] chunk = new byte[8192];
                    java.util.Arrays.fill(chunk, (byte) 'x');
                    int left = count;
                    while (left > 0) {
                        int n = Math.min(left, chunk.length);
                        out.write(chunk, 0, n);
                        left -= n;
                    }
                    out.flush();
                    break;
                }
                case "lines": {
                    int count = Integer.parseInt(value);
                    for (int i = 1; i <= count; i++) out.println("line " + i);
                    break;
                }
                case "window":
                    openWindow(out);
                    Thread.sleep(Long.MAX_VALUE);
                    break;
                default:
                    err.println("testgame: étape inconnue " + name);
                    System.exit(64);
            }
        }
        out.flush();
        err.flush();
        System.exit(0);
    }

    private static String setting(String property, String env, String fallback) {
        String value = System.getProperty(property);
        if (value == null || value.isEmpty()) value = System.getenv(env);
        if (value == null || value.isEmpty()) value = fallback;
        return value;
    }

    private static void writeReport(String[] args) throws IOException {
        Path report = Paths.get(setting("testgame.report", "TESTGAME_REPORT", "testgame-report.json"));
        StringBuilder json = new StringBuilder();
        json.append("{\"args\":[");
        for (int i = 0; i < args.length; i++) {
            if (i > 0) json.append(',');
            quote(json, args[i]);
        }
        json.append("],\"properties\":{");
        Map<String, String> props = new TreeMap<>();
        for (String name : System.getProperties().stringPropertyNames()) props.put(name, System.getProperty(name));
        boolean first = true;
        for (Map.Entry<String, String> e : props.entrySet()) {
            if (!first) json.append(',');
            first = false;
            quote(json, e.getKey());
            json.append(':');
            quote(json, e.getValue());
        }
        json.append("},\"jvm_args\":[");
        List<String> jvmArgs = java.lang.management.ManagementFactory.getRuntimeMXBean().getInputArguments();
        for (int i = 0; i < jvmArgs.size(); i++) {
            if (i > 0) json.append(',');
            quote(json, jvmArgs.get(i));
        }
        json.append("],\"max_memory\":").append(Runtime.getRuntime().maxMemory());
        json.append(",\"cwd\":");
        quote(json, Paths.get("").toAbsolutePath().toString());
        json.append(",\"main_jar_loaded_from\":");
        quote(json, String.valueOf(TestGame.class.getProtectionDomain().getCodeSource().getLocation()));
        json.append("}\n");
        Path parent = report.toAbsolutePath().getParent();
        if (parent != null) Files.createDirectories(parent);
        Path temp = report.resolveSibling(report.getFileName() + ".tmp");
        Files.write(temp, json.toString().getBytes(StandardCharsets.UTF_8));
        Files.move(temp, report, java.nio.file.StandardCopyOption.REPLACE_EXISTING,
                   java.nio.file.StandardCopyOption.ATOMIC_MOVE);
    }

    private static void quote(StringBuilder json, String text) {
        json.append('"');
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            switch (c) {
                case '"': json.append("\\\""); break;
                case '\\': json.append("\\\\"); break;
                case '\n': json.append("\\n"); break;
                case '\r': json.append("\\r"); break;
                case '\t': json.append("\\t"); break;
                default:
                    if (c < 0x20) json.append(String.format("\\u%04x", (int) c));
                    else json.append(c);
            }
        }
        json.append('"');
    }

    private static void writeCrashReport() throws IOException {
        Path folder = Paths.get("crash-reports");
        Files.createDirectories(folder);
        String stamp = new SimpleDateFormat("yyyy-MM-dd_HH.mm.ss").format(new Date());
        List<String> lines = new ArrayList<>();
        lines.add("---- Minecraft Crash Report ----");
        lines.add("// Test crash from the stand-in game.");
        lines.add("");
        lines.add("Time: " + stamp);
        lines.add("Description: Test crash");
        lines.add("");
        lines.add("java.lang.IllegalStateException: testgame crash report");
        lines.add("\tat tolvan.testgame.TestGame.main(TestGame.java)");
        Files.write(folder.resolve("crash-" + stamp + "-client.txt"), lines, StandardCharsets.UTF_8);
    }

    private static void openWindow(PrintStream out) throws Exception {
        String display = System.getenv("DISPLAY");
        if (display == null || display.isEmpty() || java.awt.GraphicsEnvironment.isHeadless()) {
            out.println("testgame: pas d'écran, pas de fenêtre");
            return;
        }
        java.awt.EventQueue.invokeAndWait(() -> {
            java.awt.Frame frame = new java.awt.Frame(WINDOW_TITLE);
            frame.setSize(400, 300);
            frame.setLocation(0, 0);
            frame.add(new java.awt.Label("Jeu de démonstration : ferme cette fenêtre pour quitter le jeu.",
                                         java.awt.Label.CENTER));
            frame.addWindowListener(new java.awt.event.WindowAdapter() {
                @Override
                public void windowClosing(java.awt.event.WindowEvent event) {
                    out.println("testgame: fenêtre fermée, fin du jeu");
                    out.flush();
                    System.exit(0);
                }
            });
            frame.setVisible(true);
        });
        out.println("testgame: fenêtre ouverte");
    }
}
