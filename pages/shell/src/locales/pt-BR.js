// General texts (pt-BR); the window texts are added when the bundle loads.
export default {
  "common": {
    "about": "Sobre “{{label}}”"
  },
  "shell": {
    "language": "Idioma"
  },
  "settings": {
    "section": {
      "about": "Sobre o Quillmar"
    },
    "about": {
      "basedOn": "Quillmar"
    }
  },
  "help": {
    "install-on-a-server": {
      "title": "Instalar o Quillmar em um servidor",
      "summary": "Use o instalador e as instruções de conexão que acompanham esta versão do Quillmar Desktop. Esta versão não oferece serviço de nuvem hospedado nem comando de instalação do servidor em uma só etapa."
    }
  }
};
