// Pallix ask bridge: gives pi and oh-my-pi sessions a tool for asking the user.
// Each question is shown through the agent's extension UI as "select" and
// "input" dialogs only, which RPC mode hands to the host as extension UI
// requests; single choices, several choices and free text all take this one
// degraded chain, so the host renders the questions of both agents alike.
import type { ExtensionAPI } from "@mariozechner/pi-coding-agent";

const OTHER = "Other (type your own)";
const DONE = "✓ Done selecting";
const DISMISSED = "The user dismissed the question; continue without it and say what you assumed.";

interface AskOption {
  label: string;
  description?: string;
}

interface AskQuestion {
  id: string;
  question: string;
  header?: string;
  multi?: boolean;
  options: AskOption[];
}

export default function pallixAskBridge(pi: ExtensionAPI) {
  pi.registerTool({
    name: "ask_user",
    label: "Ask user",
    description:
      "Ask the user one or more questions and wait for the answers. Use it when a decision, " +
      "preference or missing detail changes what you would do; never for facts you can look up. " +
      "Each question takes 2-4 mutually exclusive options (first = recommended when one is " +
      "clearly best); the user can always pick Other to type a custom answer.",
    promptSnippet: "ask the user questions with selectable options",
    parameters: {
      type: "object",
      additionalProperties: false,
      required: ["questions"],
      properties: {
        questions: {
          type: "array",
          minItems: 1,
          items: {
            type: "object",
            additionalProperties: false,
            required: ["id", "question", "options"],
            properties: {
              id: { type: "string", description: "Stable question id, echoed in the answer." },
              question: { type: "string" },
              header: { type: "string", description: "Short chip label." },
              multi: { type: "boolean", description: "Allow selecting several options." },
              options: {
                type: "array",
                minItems: 2,
                items: {
                  type: "object",
                  additionalProperties: false,
                  required: ["label"],
                  properties: {
                    label: { type: "string" },
                    description: { type: "string" },
                  },
                },
              },
            },
          },
        },
      },
    } as any,
    async execute(_toolCallId: string, params: { questions: AskQuestion[] }, _signal: unknown, _onUpdate: unknown, ctx: any) {
      if (!ctx.hasUI) {
        return { content: [{ type: "text", text: "Error: ask_user needs an interactive session (rpc mode provides one)." }] };
      }
      const dismissed = () => ({ content: [{ type: "text", text: DISMISSED }], details: { cancelled: true } });
      const answers: string[] = [];
      for (const q of params.questions) {
        const labels = q.options.map((o) => o.label);
        if (q.multi === true) {
          const selected: string[] = [];
          let custom: string | undefined;
          for (;;) {
            const remaining = labels.filter((l) => !selected.includes(l));
            const title = selected.length === 0 ? q.question : `${q.question} (${selected.length} selected)`;
            const choice = await ctx.ui.select(title, [...remaining, DONE, OTHER]);
            if (choice === undefined || choice === null) return dismissed();
            if (choice === DONE) break;
            if (choice === OTHER) {
              const typed = await ctx.ui.input(q.question, "Type your answer");
              if (typed !== undefined && typed !== null) custom = typed;
              break;
            }
            selected.push(choice);
          }
          const value = custom !== undefined ? `custom: ${custom}` : selected.length > 0 ? selected.join(", ") : "(none)";
          answers.push(`${q.id}: ${value}`);
        } else {
          const choice = await ctx.ui.select(q.question, [...labels, OTHER]);
          if (choice === undefined || choice === null) return dismissed();
          if (choice === OTHER) {
            const typed = await ctx.ui.input(q.question, "Type your answer");
            answers.push(`${q.id}: ${typed !== undefined && typed !== null ? typed : "(no answer)"}`);
          } else {
            answers.push(`${q.id}: ${choice}`);
          }
        }
      }
      return { content: [{ type: "text", text: "User answers:\n" + answers.join("\n") }], details: { answers } };
    },
  });
}
