const { invoke } = window.__BRIDGE__.core;

const PROVIDERS = [
    // The picture is drawn from a file shipped with the pages, so that the card shows it
    // on systems without a colour emoji font; the emoji stays as its text alternative.
    { id: "wise", name: "Wise", icon: "\ud83d\udcb8", picture: "/wise.svg" },
];

function showStatus(msg, isError = false) {
    const bar = document.getElementById("status-bar");
    bar.textContent = msg;
    bar.style.display = "block";
    bar.className = isError ? "error" : "";
}

function renderProviders() {
    const list = document.getElementById("providers");
    list.innerHTML = "";
    for (const provider of PROVIDERS) {
        const card = document.createElement("div");
        card.className = "provider-card";
        // A button to the keyboard and to screen readers, named by the provider alone.
        card.tabIndex = 0;
        card.setAttribute("role", "button");
        card.setAttribute("aria-label", provider.name);
        card.innerHTML = `
            <span class="icon" aria-hidden="true"><img src="${provider.picture}" alt="${provider.icon}"></span>
            <div>
                <div class="name">${provider.name}</div>
                <div class="status">Tap to download transactions</div>
            </div>
        `;
        card.addEventListener("click", () => startScrape(provider));
        card.addEventListener("keydown", (event) => {
            if ((event.key === "Enter" || event.key === " ") && !event.repeat) {
                event.preventDefault();  // Space would scroll the page.
                startScrape(provider);
            }
        });
        list.appendChild(card);
    }
}

// The field's value as HTML prescribes for a URL input: line breaks removed anywhere,
// ASCII white space stripped at both ends. JavaScript's trim() would take more (a
// no-break space, say), and the web view keeps pasted spaces in the value.
function urlFieldValue(value) {
    return value.replace(/[\r\n]/g, "").replace(/^[\t\n\f\r ]+|[\t\n\f\r ]+$/g, "");
}

async function startScrape(provider) {
    const serverUrl = urlFieldValue(document.getElementById("server-url").value);
    showStatus(`Opening ${provider.name}...`);
    try {
        const result = await invoke("open_provider", {
            providerId: provider.id,
            serverUrl: serverUrl,
        });
        showStatus(result);
    } catch (error) {
        showStatus(`Error: ${error}`, true);
    }
}

// The native side tells the outcome of each export here too, so that a person who
// never looks at the Provider window still knows whether the export arrived.
document.addEventListener("tarvish:outcome", (event) => {
    showStatus(String(event.detail.text), Boolean(event.detail.error));
});

renderProviders();
